#include "vok/VOKConstants.h"

const char* const HTTP_HEADER_FIELD_CONTENT_TYPE = "Content-Type";
const char* const HTTP_HEADER_FIELD_AUTH = "Authorization";
const char* const HTTP_HEADER_FIELD_BYTERANGE = "Range";
const char* const HTTP_HEADER_FIELD_DATE = "Date";
const char* const HTTP_HEADER_FIELD_REQUEST_ID = "x-vok-request-id";
const char* const HTTP_HEADER_FIELD_COPY_ID = "x-vok-copy-source";
// Includes the "://" separator, so a host can be appended directly.
const char* const HTTP_SCHEME = "http://";
const char* const ERROR_CODE = "ErrorCode";
const char* const ERROR_MESSAGE = "ErrorMessage";
const char* const HOST_ID = "HostId";
const char* const REQUEST_ID = "RequestId";
const char* const HTTP_HEADER_FIELD_METHOD_PUT = "PUT";
// HTTP header names are case-insensitive, so this spelling matches Content-MD5 too.
const char* const HTTP_HEADER_FIELD_MDFIVE = "Content-Md5";
const char* const HTTP_HEADER_FIELD_CONTENT_LENGTH = "Content-Length";
const char* const HTTP_HEADER_FIELD_REFERER = "Referer";
const char* const ZORVA_VOK_IOS_ = "ZORVA_VOK_IOS_";
const char* const HTTP_HEADER_FIELD_USER_AGENT = "User-Agent";

const std::int64_t HTTP_BAD_REQUEST = 400;
// 256 * 1024.
const std::int64_t MULTIPART_UPLOAD_BLOCK_SIZE = 262144;
const std::int64_t CHUNK_SIZE = 100;
const std::int64_t MAX_HTTP_REQUEST_ATTEMPTS = 2;

const std::int32_t ACL_PRIVATE = 0;
const std::int32_t ACL_PUBLIC_READ = 1;
const std::int32_t ACL_PUBLIC_READ_WRITE = 2;

const char* const VOK_SERVICE_ERROR_DOMAIN = "vokException";
const char* const VOK_TRANSPORT_ERROR_DOMAIN = "VOKTransportErrorDomain";
const char* const VOK_CLIENT_ERROR_DOMAIN = "VOKClientErrorDomain";
const std::int64_t VOK_CLIENT_ERROR_INVALID_ARGUMENT = 1;
const std::int64_t VOK_CLIENT_ERROR_NO_DATA = 2;
const std::int64_t VOK_CLIENT_ERROR_BAD_REPLY = 3;
const std::int64_t VOK_CLIENT_ERROR_FILE_CHANGED = 4;
const std::int64_t VOK_CLIENT_ERROR_INCOMPLETE = 5;
const std::int64_t VOK_CLIENT_ERROR_BUSY = 6;
const std::int64_t VOK_CLIENT_ERROR_CANCELLED = 7;
const std::int64_t VOK_CLIENT_ERROR_UNSUPPORTED = 8;
const std::int64_t VOK_CLIENT_ERROR_PARTLY_DONE = 9;
const char* const VOK_FILE_ERROR_DOMAIN = "VOKFileErrorDomain";
const char* const VOK_STORE_ERROR_DOMAIN = "VOKStoreErrorDomain";

const double VOK_IOS_SDKVersionNumber = 1.0;
// What-string form, so `what` and `strings` find the version in the binary.
const unsigned char VOK_IOS_SDKVersionString[] = "@(#)PROGRAM:VOK_IOS_SDK  PROJECT:VOK_IOS_SDK-1\n";
