// Exported constants of the library: real symbols defined once in the library.
#pragma once

#include <atomic>
#include <cstdint>

extern const char* const HTTP_HEADER_FIELD_CONTENT_TYPE;    // "Content-Type"
extern const char* const HTTP_HEADER_FIELD_AUTH;            // "Authorization"
extern const char* const HTTP_HEADER_FIELD_BYTERANGE;       // "Range"
extern const char* const HTTP_HEADER_FIELD_DATE;            // "Date"
extern const char* const HTTP_HEADER_FIELD_REQUEST_ID;      // "x-vok-request-id"
extern const char* const HTTP_HEADER_FIELD_COPY_ID;         // "x-vok-copy-source"
extern const char* const HTTP_SCHEME;                       // "http://"
extern const char* const ERROR_CODE;                        // "ErrorCode"
extern const char* const ERROR_MESSAGE;                     // "ErrorMessage"
extern const char* const HOST_ID;                           // "HostId"
extern const char* const REQUEST_ID;                        // "RequestId"
extern const char* const HTTP_HEADER_FIELD_METHOD_PUT;      // "PUT"
extern const char* const HTTP_HEADER_FIELD_MDFIVE;          // "Content-Md5"
extern const char* const HTTP_HEADER_FIELD_CONTENT_LENGTH;  // "Content-Length"
extern const char* const HTTP_HEADER_FIELD_REFERER;         // "Referer"
extern const char* const ZORVA_VOK_IOS_;                    // "ZORVA_VOK_IOS_"
extern const char* const HTTP_HEADER_FIELD_USER_AGENT;      // "User-Agent"

extern const std::int64_t HTTP_BAD_REQUEST;             // 400
extern const std::int64_t MULTIPART_UPLOAD_BLOCK_SIZE;  // 262144
extern const std::int64_t CHUNK_SIZE;                   // 100
extern const std::int64_t MAX_HTTP_REQUEST_ATTEMPTS;    // 2

// Access-control levels of a bucket.
extern const std::int32_t ACL_PRIVATE;            // 0
extern const std::int32_t ACL_PUBLIC_READ;        // 1
extern const std::int32_t ACL_PUBLIC_READ_WRITE;  // 2

// Domain of the error objects built from service error replies.
extern const char* const VOK_SERVICE_ERROR_DOMAIN;  // "vokException"
// Domain of every error the HTTP layer reports (connection refused, reset,
// timeout, malformed URL or header); the code is the libcurl code.
extern const char* const VOK_TRANSPORT_ERROR_DOMAIN;  // "VOKTransportErrorDomain"
// Domain of the errors the library finds itself before or after a request:
// input that would change which request goes out, an upload without data, a
// reply that lacks what the operation needs. The code is one of the
// VOK_CLIENT_ERROR_* values; the details hold ERROR_MESSAGE.
extern const char* const VOK_CLIENT_ERROR_DOMAIN;             // "VOKClientErrorDomain"
extern const std::int64_t VOK_CLIENT_ERROR_INVALID_ARGUMENT;  // 1: bucket, key, header, token
extern const std::int64_t VOK_CLIENT_ERROR_NO_DATA;           // 2: nothing to upload
extern const std::int64_t VOK_CLIENT_ERROR_BAD_REPLY;         // 3: reply lacks a needed part
extern const std::int64_t VOK_CLIENT_ERROR_FILE_CHANGED;      // 4: file changed while sent
extern const std::int64_t VOK_CLIENT_ERROR_INCOMPLETE;        // 5: parts missing at completion
extern const std::int64_t VOK_CLIENT_ERROR_BUSY;              // 6: that upload is already running
extern const std::int64_t VOK_CLIENT_ERROR_CANCELLED;         // 7: the transfer was cancelled
extern const std::int64_t VOK_CLIENT_ERROR_UNSUPPORTED;       // 8: the store has no such call
extern const std::int64_t VOK_CLIENT_ERROR_PARTLY_DONE;       // 9: some keys of a batch failed
// Domain of local file errors; the code is the errno value, the details hold
// ERROR_MESSAGE and the path.
extern const char* const VOK_FILE_ERROR_DOMAIN;  // "VOKFileErrorDomain"
// Domain of the upload-progress store's errors; the code is SQLite's result
// code, the details hold ERROR_MESSAGE and the store's path.
extern const char* const VOK_STORE_ERROR_DOMAIN;  // "VOKStoreErrorDomain"

extern const double VOK_IOS_SDKVersionNumber;           // 1.0
extern const unsigned char VOK_IOS_SDKVersionString[];  // "@(#)PROGRAM:..." "\n"

// The log switch: off at load; VOKLog::enableLog writes it.
extern std::atomic<bool> isEnableLog;
