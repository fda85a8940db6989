#!/usr/bin/python3
"""The S3 clients users have, run against `vok serve --service-profile s3` and,
when scripts/ceph.sh left a cluster in $VOK_CEPH_DIR, against Ceph in the same
run: each row's outcome (exit status, bytes, listed keys, metadata) must match
on both, except the rows listed in CEPH_DEPARTS, where Ceph departs from S3's
documented behaviour and the emulator follows S3.

  s3_clients.py --vok build/tools/vok [--table FILE]

Clients: Debian's awscli (/usr/bin/aws, whatever else is on PATH), boto3 under
/usr/bin/python3 (this process), rclone. Credentials and client settings are
files of a private temporary folder (mode 0600); HOME points there too, so no
file of the user's is read or written.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

AWS = "/usr/bin/aws"
RCLONE = "/usr/bin/rclone"
CURL = "/usr/bin/curl"
MiB = 1 << 20
KEY_ID = "VOKCLIENTTABLE"

# Rows where Ceph departs from S3's documented behaviour, and why.
CEPH_DEPARTS = {
    "boto3: put_object with ChecksumAlgorithm (TLS on the emulator)":
        "this Ceph (radosgw of Debian 12) keeps no additional checksums: it neither returns "
        "x-amz-checksum-sha256 on the PUT nor on a HEAD with x-amz-checksum-mode ENABLED",
}


def md5(data):
    return hashlib.md5(data).hexdigest()


def pattern(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    return (block * (size // len(block) + 1))[:size]


def die_with_parent():
    # A server outlives no driver, however the driver ends (PR_SET_PDEATHSIG).
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)


def private_file(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


class Server:
    """vok serve --service-profile s3 on a free port; its request log is the
    journal (method, target, status of every request)."""

    def __init__(self, vok, env, args=(), tls=None):
        cmd = [vok, "--verbose", "--service-profile", "s3", "serve", "--port", "0",
               "--signature", "v4", *args]
        if tls:
            cmd += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=die_with_parent)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on [^:]+:(\d+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("vok serve did not start: " + line + self.proc.stderr.read())
        self.port = int(m.group(1))
        self.lines = []
        self.resets = []  # (sequence, method, target, reply body bytes sent)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            m = re.match(r"vok-emulator: #(\d+) conn \d+ (\S+) (\S+) -> (\d+)", line)
            if m:
                entry = (int(m.group(1)), m.group(2), m.group(3), int(m.group(4)))
                reset = re.search(r" reset after (\d+) reply body bytes", line)
                with self.lock:
                    self.lines.append(entry)
                    if reset:
                        self.resets.append(entry[:3] + (int(reset.group(1)),))
                    self.changed.notify_all()

    def journal(self, until=None):
        # The log line of a request is written a moment after its reply
        # ends, so a client that has its replies may find its last requests
        # missing. A check for a request waits (60 s at most) until `until`
        # holds for the journal; without one, what is there after a short
        # pause (for a check that a request was not sent).
        if until is None:
            time.sleep(0.2)
        with self.lock:
            if until is not None:
                self.changed.wait_for(lambda: until(sorted(self.lines)), timeout=60)
            return sorted(self.lines)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Target:
    def __init__(self, name, endpoint, key_id, secret, virtual_host, server=None):
        self.name, self.endpoint, self.key_id, self.secret = name, endpoint, key_id, secret
        self.virtual_host = virtual_host  # HOST:PORT under which BUCKET.HOST resolves (curl)
        self.server = server


class Table:
    def __init__(self, work):
        self.work = work
        self.rows = {}  # name -> {target: outcome}
        self.order = []

    def run(self, client, name, target, fn):
        row = f"{client}: {name}"
        if row not in self.rows:
            self.rows[row] = {}
            self.order.append(row)
        try:
            outcome = fn()
        except Exception as e:  # a row's failure is its outcome
            outcome = {"error": f"{type(e).__name__}: {e}"}
            traceback.print_exc()
        self.rows[row][target.name] = outcome
        print(f"[{target.name}] {row}: {json.dumps(outcome, sort_keys=True)[:300]}", flush=True)
        return outcome


def ok(outcome):
    return "error" not in outcome and all(v is not False for v in outcome.values()
                                          if isinstance(v, bool))


# ---------------------------------------------------------------- awscli
class AwsCli:
    def __init__(self, work, target, profile):
        self.work, self.target, self.profile = work, target, profile
        self.env = dict(os.environ, HOME=work, AWS_CONFIG_FILE=f"{work}/aws/config",
                        AWS_SHARED_CREDENTIALS_FILE=f"{work}/aws/credentials",
                        AWS_PROFILE=profile, AWS_EC2_METADATA_DISABLED="true",
                        AWS_PAGER="", AWS_CA_BUNDLE=f"{work}/tls/cert.pem")

    def __call__(self, *args, check=True, inp=None):
        r = subprocess.run([AWS, "--endpoint-url", self.target.endpoint, *args], env=self.env,
                           capture_output=True, text=True, input=inp, timeout=600)
        if check and r.returncode != 0:
            raise RuntimeError(f"aws {' '.join(args)}: exit {r.returncode}: {r.stderr[-500:]}")
        return r


def awscli_rows(table, target, work, bucket):
    aws = AwsCli(work, target, target.name)
    local = f"{work}/awscli-{target.name}"
    os.makedirs(local)
    small = pattern(1000, "small")
    big = pattern(100 * MiB, "big")
    with open(f"{local}/small", "wb") as f:
        f.write(small)
    with open(f"{local}/big", "wb") as f:
        f.write(big)
    tree = {"a.txt": b"alpha", "sub/b.txt": b"beta" * 100, "sub/deeper/c.bin": pattern(70000, "c")}
    for k, v in tree.items():
        os.makedirs(os.path.dirname(f"{local}/tree/{k}"), exist_ok=True)
        with open(f"{local}/tree/{k}", "wb") as f:
            f.write(v)
    s3 = f"s3://{bucket}"

    def keys(prefix=""):
        r = aws("s3", "ls", "--recursive", f"{s3}/{prefix}", check=False)
        return sorted(line.split(None, 3)[3] for line in r.stdout.splitlines() if line.strip())

    table.run("awscli", "s3 mb", target, lambda: {"rc": aws("s3", "mb", s3).returncode})
    table.run("awscli", "s3 ls (buckets)", target,
              lambda: {"listed": bucket in aws("s3", "ls").stdout.split()})

    def cp_small():
        aws("s3", "cp", f"{local}/small", f"{s3}/small", "--metadata", "colour=blue")
        aws("s3", "cp", f"{s3}/small", f"{local}/small.back")
        return {"bytes": md5(open(f"{local}/small.back", "rb").read()) == md5(small)}
    table.run("awscli", "s3 cp up and down (1000 bytes)", target, cp_small)

    def cp_big():
        mark = len(target.server.journal()) if target.server else 0
        aws("s3", "cp", f"{local}/big", f"{s3}/big")
        aws("s3", "cp", f"{s3}/big", f"{local}/big.back")
        out = {"bytes": md5(open(f"{local}/big.back", "rb").read()) == md5(big)}
        if target.server:
            def multipart(j):
                return any("uploads" in t and m == "POST" for _, m, t, _ in j[mark:])
            out["journal: multipart"] = multipart(target.server.journal(until=multipart))
        return out
    table.run("awscli", "s3 cp up and down (100 MiB, multipart)", target, cp_big)
    table.run("awscli", "s3 ls (keys)", target, lambda: {"keys": keys()})

    def cp_recursive():
        aws("s3", "cp", "--recursive", f"{local}/tree", f"{s3}/tree/")
        return {"keys": keys("tree/")}
    table.run("awscli", "s3 cp --recursive", target, cp_recursive)

    def sync_twice():
        aws("s3", "sync", f"{local}/tree", f"{s3}/sync/")
        first = keys("sync/")
        mark = len(target.server.journal()) if target.server else 0
        again = aws("s3", "sync", f"{local}/tree", f"{s3}/sync/")
        out = {"keys": first, "second run uploads nothing": "upload:" not in again.stdout}
        if target.server:
            sent = [m for _, m, _, _ in target.server.journal()[mark:] if m in ("PUT", "POST")]
            out["journal: no write in the second run"] = not sent
        return out
    table.run("awscli", "s3 sync, then again (nothing sent)", target, sync_twice)

    def sync_delete():
        os.remove(f"{local}/tree/sub/b.txt")
        aws("s3", "sync", "--delete", f"{local}/tree", f"{s3}/sync/")
        return {"keys": keys("sync/")}
    table.run("awscli", "s3 sync --delete", target, sync_delete)

    def head():
        r = json.loads(aws("s3api", "head-object", "--bucket", bucket, "--key", "small").stdout)
        return {"ContentLength": r["ContentLength"], "ETag": r["ETag"], "Metadata": r["Metadata"]}
    table.run("awscli", "s3api head-object", target, head)

    def copy_replace():
        aws("s3api", "copy-object", "--bucket", bucket, "--key", "small.copy", "--copy-source",
            f"{bucket}/small", "--metadata-directive", "REPLACE", "--metadata", "shape=round",
            "--content-type", "text/x-copied")
        r = json.loads(aws("s3api", "head-object", "--bucket", bucket, "--key",
                           "small.copy").stdout)
        return {"Metadata": r["Metadata"], "ContentType": r["ContentType"],
                "ETag": r["ETag"]}
    table.run("awscli", "s3api copy-object --metadata-directive REPLACE", target, copy_replace)

    def multipart_listing():
        up = json.loads(aws("s3api", "create-multipart-upload", "--bucket", bucket, "--key",
                            "mp").stdout)["UploadId"]
        with open(f"{local}/part", "wb") as f:
            f.write(pattern(5 * MiB, "part"))
        aws("s3api", "upload-part", "--bucket", bucket, "--key", "mp", "--part-number", "1",
            "--upload-id", up, "--body", f"{local}/part")
        parts = json.loads(aws("s3api", "list-parts", "--bucket", bucket, "--key", "mp",
                               "--upload-id", up).stdout)
        uploads = json.loads(aws("s3api", "list-multipart-uploads", "--bucket",
                                 bucket).stdout)
        aws("s3api", "abort-multipart-upload", "--bucket", bucket, "--key", "mp", "--upload-id",
            up)
        after = json.loads(aws("s3api", "list-multipart-uploads", "--bucket", bucket).stdout
                           or "{}")
        return {"parts": [(p["PartNumber"], p["Size"], p["ETag"]) for p in parts["Parts"]],
                "uploads": [u["Key"] for u in uploads.get("Uploads", [])],
                "uploads after abort": [u["Key"] for u in after.get("Uploads", [])]}
    table.run("awscli", "s3api list-parts, list-multipart-uploads, abort-multipart-upload",
              target, multipart_listing)

    def presign():
        out = {}
        url = aws("s3", "presign", f"{s3}/small", "--expires-in", "300").stdout.strip()
        r = subprocess.run([CURL, "-sS", "-f", url], capture_output=True, timeout=60)
        out["path style"] = r.returncode == 0 and md5(r.stdout) == md5(small)
        # Virtual-host style: curl resolves BUCKET.localhost names itself.
        virtual = AwsCli(work, Target(target.name, "http://" + target.virtual_host,
                                      target.key_id, target.secret, target.virtual_host),
                         target.name + "-virtual")
        url = virtual("s3", "presign", f"{s3}/small", "--expires-in", "300").stdout.strip()
        out["virtual-host url"] = url.startswith(f"http://{bucket}.")
        r = subprocess.run([CURL, "-sS", "-f", url], capture_output=True, timeout=60)
        out["virtual-host style"] = r.returncode == 0 and md5(r.stdout) == md5(small)
        return out
    table.run("awscli", "s3 presign, fetched by curl", target, presign)

    def rm_recursive():
        aws("s3", "rm", "--recursive", s3)
        return {"keys": keys()}
    table.run("awscli", "s3 rm --recursive", target, rm_recursive)

    def rb():
        rc = aws("s3", "rb", s3).returncode
        return {"rc": rc, "gone from the listing": bucket not in aws("s3", "ls").stdout.split()}
    table.run("awscli", "s3 rb", target, rb)


# ---------------------------------------------------------------- boto3
def boto3_client(work, target, endpoint=None, virtual=False, verify=None, retries=None):
    import boto3
    from botocore.config import Config
    cfg = {"s3": {"addressing_style": "virtual" if virtual else "path"},
           "signature_version": "s3v4"}
    if retries:
        cfg["retries"] = retries
    return boto3.session.Session(aws_access_key_id=target.key_id,
                                 aws_secret_access_key=target.secret,
                                 region_name="us-east-1").client(
        "s3", endpoint_url=endpoint or target.endpoint, config=Config(**cfg), verify=verify)


def boto3_rows(table, target, work, bucket, tls_endpoint=None, tls_server=None):
    from boto3.s3.transfer import TransferConfig
    s3 = boto3_client(work, target)
    local = f"{work}/boto3-{target.name}"
    os.makedirs(local)
    s3.create_bucket(Bucket=bucket)

    def basic():
        body = pattern(3000, "basic")
        put = s3.put_object(Bucket=bucket, Key="basic", Body=body, ContentType="text/x-basic",
                            Metadata={"colour": "green"})
        get = s3.get_object(Bucket=bucket, Key="basic")
        got = get["Body"].read()
        ranged = s3.get_object(Bucket=bucket, Key="basic", Range="bytes=100-199")["Body"].read()
        head = s3.head_object(Bucket=bucket, Key="basic")
        s3.delete_object(Bucket=bucket, Key="basic")
        try:
            s3.head_object(Bucket=bucket, Key="basic")
            gone = "still there"
        except s3.exceptions.ClientError as e:
            gone = e.response["Error"]["Code"]
        return {"etag": put["ETag"] == head["ETag"], "bytes": got == body,
                "range": ranged == body[100:200], "Metadata": head["Metadata"],
                "ContentType": head["ContentType"], "after delete": gone}
    table.run("boto3", "put/get/head/delete", target, basic)

    def transfer():
        data = pattern(20 * MiB + 123, "transfer")
        with open(f"{local}/up", "wb") as f:
            f.write(data)
        cfg = TransferConfig(multipart_threshold=5 * MiB, multipart_chunksize=5 * MiB)
        s3.upload_file(f"{local}/up", bucket, "transfer", Config=cfg)
        s3.download_file(bucket, "transfer", f"{local}/down", Config=cfg)
        etag = s3.head_object(Bucket=bucket, Key="transfer")["ETag"]
        return {"bytes": md5(open(f"{local}/down", "rb").read()) == md5(data),
                "multipart etag": etag.strip('"').endswith("-5")}
    table.run("boto3", "upload_file and download_file (multipart and ranged)", target, transfer)

    def copy():
        s3.copy({"Bucket": bucket, "Key": "transfer"}, bucket, "transfer.copy")
        a = s3.get_object(Bucket=bucket, Key="transfer.copy")["Body"].read()
        b = s3.get_object(Bucket=bucket, Key="transfer")["Body"].read()
        return {"bytes": a == b}
    table.run("boto3", "copy (managed)", target, copy)

    def delete_objects():
        for i in range(6):
            s3.put_object(Bucket=bucket, Key=f"del/{i}", Body=b"x")
        verbose = s3.delete_objects(Bucket=bucket, Delete={
            "Objects": [{"Key": f"del/{i}"} for i in range(3)] + [{"Key": "del/none"}]})
        quiet = s3.delete_objects(Bucket=bucket, Delete={
            "Objects": [{"Key": f"del/{i}"} for i in range(3, 6)], "Quiet": True})
        left = s3.list_objects_v2(Bucket=bucket, Prefix="del/").get("KeyCount", 0)
        return {"verbose deleted": sorted(d["Key"] for d in verbose.get("Deleted", [])),
                "quiet deleted": len(quiet.get("Deleted", [])),
                "errors": len(verbose.get("Errors", [])) + len(quiet.get("Errors", [])),
                "left": left}
    table.run("boto3", "delete_objects (verbose and quiet)", target, delete_objects)

    def paginate():
        names = [f"many/{i:05d}" for i in range(2500)]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda k: s3.put_object(Bucket=bucket, Key=k, Body=k.encode()), names))
        seen, pages = [], 0
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix="many/"):
            pages += 1
            seen += [o["Key"] for o in page.get("Contents", [])]
        return {"keys in order": seen == names, "pages": pages}
    table.run("boto3", "list_objects_v2 paginated over 2,500 keys", target, paginate)

    def presigned():
        import urllib.request
        out = {}
        for style in ("path", "virtual"):
            c = boto3_client(work, target, endpoint="http://" + target.virtual_host,
                             virtual=True) if style == "virtual" else s3
            body = f"presigned by {style}".encode()
            put = c.generate_presigned_url("put_object", Params={"Bucket": bucket,
                                                                 "Key": "signed-" + style},
                                           ExpiresIn=300)
            get = c.generate_presigned_url("get_object", Params={"Bucket": bucket,
                                                                 "Key": "signed-" + style},
                                           ExpiresIn=300)
            if style == "path":
                urllib.request.urlopen(urllib.request.Request(put, data=body, method="PUT"),
                                       timeout=60).read()
                got = urllib.request.urlopen(get, timeout=60).read()
            else:  # curl resolves BUCKET.localhost names itself
                subprocess.run([CURL, "-sS", "-f", "-X", "PUT", "--data-binary", "@-", put],
                               input=body, check=True, capture_output=True, timeout=60)
                got = subprocess.run([CURL, "-sS", "-f", get], check=True,
                                     capture_output=True, timeout=60).stdout
            out[style] = got == body
        return out
    table.run("boto3", "presigned GET and PUT", target, presigned)

    def checksum():
        endpoint = tls_endpoint or target.endpoint
        c = boto3_client(work, target, endpoint=endpoint,
                         verify=f"{work}/tls/cert.pem" if tls_endpoint else None)
        if tls_endpoint:
            c.create_bucket(Bucket=bucket)
        sent = {}

        def seen(request, **_):
            sent["payload"] = request.headers.get("x-amz-content-sha256", b"")
            if isinstance(sent["payload"], bytes):
                sent["payload"] = sent["payload"].decode()
        c.meta.events.register("before-send.s3.PutObject", seen)
        journal = tls_server if tls_endpoint else target.server
        mark = len(journal.journal()) if journal else 0
        body = pattern(200000, "checksum")
        r = c.put_object(Bucket=bucket, Key="checksum", Body=body, ChecksumAlgorithm="SHA256")
        head = c.head_object(Bucket=bucket, Key="checksum", ChecksumMode="ENABLED")
        got = c.get_object(Bucket=bucket, Key="checksum")["Body"].read()
        import base64
        want = base64.b64encode(hashlib.sha256(body).digest()).decode()
        out = {"scheme": endpoint.split(":")[0], "bytes": got == body,
               "checksum returned": r.get("ChecksumSHA256") == want,
               "head checksum": head.get("ChecksumSHA256") == want}
        if journal:
            def put(j):
                return any(m == "PUT" and "/checksum" in t for _, m, t, _ in j[mark:])
            out["journal: PUT"] = put(journal.journal(until=put))
            # Over TLS botocore sends the body aws-chunked with a trailing
            # checksum; over plain HTTP it sends the checksum header.
            out["sent: x-amz-content-sha256"] = sent.get("payload")
        return out
    table.run("boto3", "put_object with ChecksumAlgorithm (TLS on the emulator)", target,
              checksum)

    def cleanup():
        keys = [o["Key"] for p in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
                for o in p.get("Contents", [])]
        for i in range(0, len(keys), 1000):
            s3.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": k}
                                                                 for k in keys[i:i + 1000]],
                                                     "Quiet": True})
        s3.delete_bucket(Bucket=bucket)
        return {"gone from the listing": bucket not in [b["Name"] for b in
                                                        s3.list_buckets()["Buckets"]]}
    table.run("boto3", "delete_objects in pages, delete_bucket", target, cleanup)


# ---------------------------------------------------------------- rclone
def rclone_rows(table, target, work, bucket):
    env = rclone_env(work, "rclone.conf")
    remote = f"{target.name}:{bucket}"
    local = f"{work}/rclone-{target.name}"
    tree = {"one.txt": b"one" * 10, "dir/two.bin": pattern(3 * MiB, "two"),
            "dir/three.txt": b"three"}
    for k, v in tree.items():
        os.makedirs(os.path.dirname(f"{local}/src/{k}"), exist_ok=True)
        with open(f"{local}/src/{k}", "wb") as f:
            f.write(v)

    def rc(*args, check=True):
        r = subprocess.run([RCLONE, *args], env=env, capture_output=True, timeout=600)
        if check and r.returncode != 0:
            raise RuntimeError(f"rclone {' '.join(args)}: exit {r.returncode}: "
                               f"{r.stderr.decode()[-500:]}")
        return r

    def ls(path=""):
        r = rc("ls", f"{remote}/{path}")
        return sorted(line.split(None, 1)[1] for line in r.stdout.decode().splitlines())

    table.run("rclone", "mkdir", target, lambda: {"rc": rc("mkdir", remote).returncode})

    def copy():
        rc("copy", f"{local}/src", f"{remote}/copy")
        return {"keys": ls("copy")}
    table.run("rclone", "copy", target, copy)

    def sync():
        os.remove(f"{local}/src/dir/three.txt")
        with open(f"{local}/src/new.txt", "wb") as f:
            f.write(b"new")
        rc("sync", f"{local}/src", f"{remote}/copy")
        return {"keys": ls("copy")}
    table.run("rclone", "sync", target, sync)

    def lsl():
        r = rc("lsl", f"{remote}/copy").stdout.decode()
        return {"sizes": sorted((line.split()[-1], int(line.split()[0]))
                                for line in r.splitlines())}
    table.run("rclone", "ls and lsl", target, lsl)
    table.run("rclone", "check", target,
              lambda: {"rc": rc("check", f"{local}/src", f"{remote}/copy",
                                check=False).returncode})

    def cat():
        r = rc("cat", "--offset", "1000", "--count", "5000", f"{remote}/copy/dir/two.bin")
        return {"bytes": r.stdout == tree["dir/two.bin"][1000:6000]}
    table.run("rclone", "cat --offset --count", target, cat)

    def copyto():
        r = rc("copyto", "-v", f"{remote}/copy/dir/two.bin", f"{remote}/copied/two.bin")
        back = rc("cat", f"{remote}/copied/two.bin").stdout
        return {"bytes": back == tree["dir/two.bin"],
                "server-side": "Copied (server-side copy)" in r.stderr.decode()}
    table.run("rclone", "copyto (server-side)", target, copyto)

    def purge():
        rc("purge", remote)
        r = rc("lsd", f"{target.name}:", check=False)
        return {"gone from the listing": bucket not in r.stdout.decode().split()}
    table.run("rclone", "purge", target, purge)


# ---------------------------------------------------------------- faults
def fault_rows(table, vok, env, work):
    """Against emulators started with --fault: a 503 SlowDown on every first try,
    then a reset in the middle of a download body."""
    slow = Server(vok, env, ["--fault", "status=503,code=SlowDown,count=400,every=2"])
    target = Target("emu", f"http://127.0.0.1:{slow.port}", KEY_ID, None,
                    f"localhost:{slow.port}", slow)
    target.secret = open(f"{work}/secret").read()
    try:
        small = f"{work}/fault-small"
        with open(small, "wb") as f:
            f.write(pattern(5000, "fault"))

        def retried(mark):
            def checks(j):
                j = j[mark:]
                return {"journal: 503s": sum(1 for *_, s in j if s == 503) > 0,
                        "journal: every 503 retried": all(
                            any(e[1:3] == x[1:3] and e[0] > x[0] and e[3] < 300 for e in j)
                            for x in j if x[3] == 503)}
            return checks(slow.journal(until=lambda j: all(checks(j).values())))

        def aws_slowdown():
            aws = AwsCli(work, target, "emu")
            aws("s3", "mb", "s3://slow-aws")
            aws("s3", "cp", small, "s3://slow-aws/k")
            aws("s3", "cp", "s3://slow-aws/k", f"{small}.aws")
            return dict(retried(0), bytes=open(f"{small}.aws", "rb").read() ==
                        open(small, "rb").read())
        table.run("faults", "awscli: 503 SlowDown on each first try", target, aws_slowdown)

        def boto_slowdown():
            mark = len(slow.journal())
            s3 = boto3_client(work, target)
            s3.create_bucket(Bucket="slow-boto")
            s3.put_object(Bucket="slow-boto", Key="k", Body=b"retried")
            got = s3.get_object(Bucket="slow-boto", Key="k")["Body"].read()
            head = s3.head_object(Bucket="slow-boto", Key="k")
            return dict(retried(mark), bytes=got == b"retried", head=head["ContentLength"] == 7)
        table.run("faults", "boto3: 503 SlowDown on each first try", target, boto_slowdown)
    finally:
        slow.stop()

    # Reset after 1 MiB of the first GET of the object "big"; its retries pass.
    reset = Server(vok, env, [a for c in ("aws", "boto", "rclone") for a in (
        "--fault", f"reset-after=1048576,method=GET,target=/big-{c}$")])
    target = Target("emu", f"http://127.0.0.1:{reset.port}", KEY_ID,
                    open(f"{work}/secret").read(), f"localhost:{reset.port}", reset)
    try:
        data = pattern(4 * MiB, "reset")
        s3 = boto3_client(work, target)
        s3.create_bucket(Bucket="reset")
        for c in ("aws", "boto", "rclone"):
            s3.put_object(Bucket="reset", Key="big-" + c, Body=data)

        def leaves(path, fn):
            rc = fn()
            j = reset.journal()
            key = "/big-" + path.rsplit(".", 1)[1]
            gets = [e for e in j if e[1] == "GET" and e[2].split("?")[0].endswith(key)]
            left = "nothing"
            if os.path.exists(path):
                got = open(path, "rb").read()
                left = "the whole object" if got == data else f"{len(got)} bytes, not the object"
            with reset.lock:
                resets = [r[3] for r in reset.resets if r[2].split("?")[0].endswith(key)]
            return {"exit": rc, "journal: GETs of the object": len(gets),
                    "journal: reset after 1 MiB": resets == [MiB], "file left": left}

        def aws_reset():
            aws = AwsCli(work, target, "emu")
            return leaves(f"{work}/reset.aws", lambda: aws("s3", "cp", "s3://reset/big-aws",
                                                           f"{work}/reset.aws",
                                                           check=False).returncode)
        table.run("faults", "awscli: reset mid-body of a download", target, aws_reset)

        def boto_reset():
            def run():
                try:
                    boto3_client(work, target).download_file("reset", "big-boto",
                                                             f"{work}/reset.boto")
                    return 0
                except Exception as e:
                    return type(e).__name__
            return leaves(f"{work}/reset.boto", run)
        table.run("faults", "boto3: reset mid-body of a download", target, boto_reset)

        def rclone_reset():
            env2 = rclone_env(work, "rclone-reset.conf")
            private_file(f"{work}/rclone-reset.conf", rclone_remote("emu", target))
            return leaves(f"{work}/reset.rclone", lambda: subprocess.run(
                [RCLONE, "copyto", "emu:reset/big-rclone", f"{work}/reset.rclone"], env=env2,
                capture_output=True, timeout=300).returncode)
        table.run("faults", "rclone: reset mid-body of a download", target, rclone_reset)
    finally:
        reset.stop()


def rclone_env(work, config):
    env = dict(os.environ, HOME=work, RCLONE_CONFIG=f"{work}/{config}")
    # A CA bundle of the machine's for the AWS SDKs; rclone cannot take one.
    env.pop("AWS_CA_BUNDLE", None)
    return env


def rclone_remote(name, target):
    return (f"[{name}]\ntype = s3\nprovider = Other\naccess_key_id = {target.key_id}\n"
            f"secret_access_key = {target.secret}\nendpoint = {target.endpoint}\n"
            f"region = us-east-1\nforce_path_style = true\n\n")


def find_ceph():
    d = os.environ.get("VOK_CEPH_DIR") or "/tmp/vok-ceph"
    try:
        values = dict(line.strip().split("=", 1) for line in open(f"{d}/s3.env") if "=" in line)
        secret = open(values["VOK_CEPH_SECRET_FILE"]).read().strip()
        host = values["VOK_CEPH_HOST"]
    except (OSError, KeyError) as e:
        return None, f"no Ceph cluster in {d} ({e.__class__.__name__}): the Ceph column is skipped"
    port = host.rsplit(":", 1)[1]
    # scripts/ceph.sh names the gateway s3.localhost for virtual-host style.
    return Target("ceph", f"http://{host}", values["VOK_CEPH_ACCESS_KEY_ID"], secret,
                  f"s3.localhost:{port}"), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vok", required=True)
    ap.add_argument("--table", default=None, help="write the table (Markdown) here")
    args = ap.parse_args()
    for tool in (AWS, RCLONE, CURL):
        if not os.access(tool, os.X_OK):
            print(f"{tool} is missing (scripts/install-deps.sh installs it)")
            return 0 if os.environ.get("VOK_CLIENTS_OPTIONAL") else 1
    started = time.time()
    # A stop (CTest's timeout) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="vok-clients-")
    os.chmod(work, 0o700)
    servers = []
    try:
        secret = hashlib.sha256(os.urandom(32)).hexdigest()[:40]
        private_file(f"{work}/secret", secret)
        os.makedirs(f"{work}/aws", mode=0o700)
        os.makedirs(f"{work}/tls", mode=0o700)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", f"{work}/tls/key.pem", "-out", f"{work}/tls/cert.pem"],
                       check=True, capture_output=True)
        ceph, why = find_ceph()
        creds = f"[emu]\naws_access_key_id = {KEY_ID}\naws_secret_access_key = {secret}\n\n"
        creds += creds.replace("[emu]", "[emu-virtual]")
        if ceph:
            c = f"[ceph]\naws_access_key_id = {ceph.key_id}\naws_secret_access_key = {ceph.secret}\n\n"
            creds += c + c.replace("[ceph]", "[ceph-virtual]")
        private_file(f"{work}/aws/credentials", creds)
        config = ""
        for p in ("emu", "ceph"):
            for style, suffix in (("path", ""), ("virtual", "-virtual")):
                config += (f"[profile {p}{suffix}]\nregion = us-east-1\n"
                           f"s3 =\n    addressing_style = {style}\n\n")
        private_file(f"{work}/aws/config", config)
        env = dict(os.environ, HOME=work, AWS_SHARED_CREDENTIALS_FILE=f"{work}/aws/credentials",
                   AWS_CONFIG_FILE=f"{work}/aws/config", AWS_PROFILE="emu")
        server = Server(args.vok, env)
        servers.append(server)
        tls = Server(args.vok, env, tls=(f"{work}/tls/cert.pem", f"{work}/tls/key.pem"))
        servers.append(tls)
        emu = Target("emu", f"http://127.0.0.1:{server.port}", KEY_ID, secret,
                     f"localhost:{server.port}", server)
        targets = [emu] + ([ceph] if ceph else [])
        rclone_conf = "".join(rclone_remote(t.name, t) for t in targets)
        private_file(f"{work}/rclone.conf", rclone_conf)

        table = Table(work)
        timings = {}
        for name, fn in (("awscli", lambda t: awscli_rows(table, t, work, "aws-table")),
                         ("boto3", lambda t: boto3_rows(
                             table, t, work, "boto-table",
                             f"https://localhost:{tls.port}" if t is emu else None,
                             tls if t is emu else None)),
                         ("rclone", lambda t: rclone_rows(table, t, work, "rclone-table"))):
            t0 = time.time()
            for t in targets:
                fn(t)
            timings[name] = time.time() - t0
        t0 = time.time()
        fault_rows(table, args.vok, env, work)
        timings["faults"] = time.time() - t0
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)

    failures = []
    lines = ["| row | emulator | Ceph | notes |", "|---|---|---|---|"]
    for row in table.order:
        outcomes = table.rows[row]
        e = outcomes.get("emu")
        c = outcomes.get("ceph")
        note = ""
        if e is None or not ok(e):
            failures.append(f"{row}: emulator: {e}")
        if c is not None:
            # What only the emulator's run shows (its journal, what the
            # client sent it) is not compared.
            own = ("journal", "sent")
            shared = {k: v for k, v in e.items() if not k.startswith(own)} if e else None
            cshared = {k: v for k, v in c.items() if not k.startswith(own)}
            if shared != cshared:
                if row in CEPH_DEPARTS:
                    note = "Ceph departs: " + CEPH_DEPARTS[row]
                else:
                    failures.append(f"{row}: emulator {shared} but Ceph {cshared}")
                    note = "DIFFERS"
        cell = lambda o: "-" if o is None else ("ok" if ok(o) else "FAILED") + " " + json.dumps(
            o, sort_keys=True).replace("|", "/")[:160]
        ceph_cell = cell(c) if ceph else "skipped"
        if c is not None and row in CEPH_DEPARTS:
            ceph_cell = "departs " + ceph_cell.split(" ", 1)[1]
        lines.append(f"| {row} | {cell(e)} | {ceph_cell} | {note} |")
    total = time.time() - started
    lines.append("")
    lines.append(f"run time {total:.0f} s (" + ", ".join(f"{k} {v:.0f} s"
                                                        for k, v in timings.items()) + ")")
    if why:
        lines.append(why)
    text = "\n".join(lines)
    print(text)
    if args.table:
        with open(args.table, "w") as f:
            f.write(text + "\n")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
