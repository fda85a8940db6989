#!/usr/bin/python3
# Reads one object with boto3 (Debian's python3-boto3), an S3 client that
# shares no code with vok: writes the body to OUT and prints the content
# type, the ETag and the user metadata as "name=value" lines. The key pair
# comes from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
#
#   boto3_read.py ENDPOINT BUCKET KEY OUT
import sys

import boto3
import botocore.config

endpoint, bucket, key, out = sys.argv[1:5]
s3 = boto3.client(
    "s3",
    endpoint_url=endpoint,
    region_name="us-east-1",
    config=botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
)
reply = s3.get_object(Bucket=bucket, Key=key)
with open(out, "wb") as f:
    for chunk in reply["Body"].iter_chunks(1 << 20):
        f.write(chunk)
print("content-type=" + reply["ContentType"])
print("etag=" + reply["ETag"])
for name, value in sorted(reply["Metadata"].items()):
    print("meta:" + name + "=" + value)
