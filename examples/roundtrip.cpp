// Blocking operations, one after the other on this thread: upload with
// metadata, the object's headers, whole and ranged download, copy, delete.
// Each blocking call sends its request up to three times while it fails
// and fills the error slot exactly when it failed.
//
//   VOK_HOST=... VOK_ACCESS_KEY_ID=... VOK_SECRET_ACCESS_KEY=... roundtrip BUCKET
#include <iostream>
#include <string>

#include "Setup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: roundtrip BUCKET\n";
    return 2;
  }
  if (!example::configureClient()) return 2;
  auto bucket = VOKBucket::initWithBucket(argv[1]);
  const std::string text = "Hello from the blocking example.\n";
  VOKErrorPtr error;

  auto note = VOKData::initWithBucket(bucket, "examples/note.txt");
  note->setData(VOKBuffer::make(text), "text/plain");
  note->setMetaKey("x-vok-meta-written-by", "roundtrip");
  note->upload(error);
  if (error) {
    std::cerr << "upload: " << example::describe(error) << "\n";
    return 1;
  }
  std::cout << "uploaded " << text.size() << " bytes\n";

  const auto headers = VOKMeta::initWithBucket(bucket, "examples/note.txt")->getMeta(error);
  if (!headers) {
    std::cerr << "metadata: " << example::describe(error) << "\n";
    return 1;
  }
  std::cout << "Content-Length " << headers->at("Content-Length") << ", x-vok-meta-written-by "
            << headers->at("x-vok-meta-written-by") << "\n";

  const VOKBufferPtr body = note->get(error);
  if (!body || body->str() != text) {
    std::cerr << "download: " << example::describe(error) << "\n";
    return 1;
  }
  std::cout << "downloaded " << body->size() << " bytes, md5 "
            << VOKTool::calMd5SumWithData(body->str()) << "\n";

  // Bytes 6 to 9, inclusive. An illegal range throws VOKException, the one
  // exception of the library.
  auto part = VOKData::initWithBucket(bucket, "examples/note.txt");
  try {
    part->setRangeFrom(6, 9);
  } catch (const VOKException& e) {
    std::cerr << "range: " << e.reason() << "\n";
    return 1;
  }
  const VOKBufferPtr range = part->get(error);
  if (!range || range->str() != text.substr(6, 4)) {
    std::cerr << "ranged download: " << example::describe(error) << "\n";
    return 1;
  }
  std::cout << "bytes 6-9: \"" << range->str() << "\"\n";

  auto copy = VOKData::initWithBucket(bucket, "examples/note-copy.txt");
  copy->copyFromBucket(argv[1], "examples/note.txt", error);
  if (error) {
    std::cerr << "copy: " << example::describe(error) << "\n";
    return 1;
  }
  copy->deleteObject(error);
  if (error) {
    std::cerr << "delete: " << example::describe(error) << "\n";
    return 1;
  }
  copy->get(error);
  if (!error || error->code() != 404) {
    std::cerr << "the deleted copy is still there\n";
    return 1;
  }
  std::cout << "copied, deleted the copy; reading it now gives " << example::describe(error)
            << "\n";
  return 0;
}
