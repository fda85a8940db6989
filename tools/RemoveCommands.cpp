// vok rm: one object, or with -r every object under a prefix.
#include <iostream>

#include "Commands.h"
#include "ErrorText.h"
#include "Interrupts.h"
#include "KeyRemoval.h"
#include "ObjectPath.h"
#include "ProgressMeter.h"
#include "Session.h"
#include "TerminalText.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKListing.h"
#include "vok/VOKMeta.h"

namespace vok::tools {

namespace {

// Whether `target` names no object but objects lie under it as a folder:
// deleting it would delete nothing, while "deleted" would say otherwise.
bool onlyObjectsUnder(const Session& session, const ObjectPath& target) {
  VOKErrorPtr error;
  VOKMeta::initWithBucket(session.bucket(target.bucket), target.key)->getMeta(error);
  if (!error || error->domain() != VOK_SERVICE_ERROR_DOMAIN || error->code() != 404) return false;
  VOKListOptions ask;
  ask.prefix = target.key.back() == '/' ? target.key : target.key + "/";
  ask.pageSize = 1;
  const auto page =
      VOKListing::initWithBucket(session.bucket(target.bucket))->listObjects(ask, error);
  return page && !page->entries.empty();
}

// Whether `key` is `root` itself or lies under it as a folder ("" is the
// whole bucket).
bool under(const std::string& key, const std::string& root) {
  if (root.empty() || root.back() == '/') return key.compare(0, root.size(), root) == 0;
  return key == root || key.compare(0, root.size() + 1, root + "/") == 0;
}

}  // namespace

int runRemove(const GlobalOptions& global, const RemoveOptions& options) {
  const ObjectPath target = parseObjectPath(options.target);
  Session session(global);
  bool folder = false;
  runInterruptibly([&] { folder = onlyObjectsUnder(session, target); });
  if (folder) {
    const std::string folderText = target.text() + (target.key.back() == '/' ? "" : "/");
    std::cerr << "vok: rm " << printable(target.text())
              << ": no such object, but objects lie under " << printable(folderText)
              << " (rm -r deletes them)\n";
    return kExitFailure;
  }
  auto object = VOKData::initWithBucket(session.bucket(target.bucket), target.key);
  VOKErrorPtr error;
  runInterruptibly([&] { object->deleteObject(error); });
  if (error) return reportFailure("rm " + target.text(), error, session.hintFor(*error));
  if (!quiet()) std::cerr << "deleted " << target.text() << "\n";
  return kExitOk;
}

int runRemoveTree(const GlobalOptions& global, const RemoveOptions& options) {
  const ObjectPath where = parseObjectPrefix(options.target);
  Session session(global);
  const std::string what = "rm -r " + options.target;
  KeyRemoval removal(session, where.bucket, what);
  VOKListOptions ask;
  ask.prefix = where.key;
  // Each page is deleted as it comes; a listing goes on by key, so the keys
  // gone do not move it.
  const ListPageHandler onPage = [&](VOKListPage page) -> VOKErrorPtr {
    std::vector<std::string> keys;
    for (auto& entry : page.entries) {
      if (under(entry.key, where.key)) keys.push_back(std::move(entry.key));
    }
    return removal.remove(keys);
  };
  VOKErrorPtr error;
  bool walked = false;
  runInterruptibly([&] {
    walked = VOKListing::initWithBucket(session.bucket(where.bucket))
                 ->listAllObjects(ask, onPage, error);
  });
  if (!walked || error) {
    std::cerr << "vok: " << printable(what) << ": stopped after " << removal.deleted()
              << " deleted\n";
    return reportFailure(what, error, error ? session.hintFor(*error) : "");
  }
  // The summary is a status line unless some keys were refused.
  if (quiet() && removal.failed() == 0) return kExitOk;
  std::cerr << "deleted " << removal.deleted() << (removal.deleted() == 1 ? " object" : " objects")
            << " under " << printable(options.target);
  if (removal.failed() > 0) {
    std::cerr << "; " << removal.failed() << " not deleted (named above)\n";
    return kExitFailure;
  }
  std::cerr << "\n";
  return kExitOk;
}

}  // namespace vok::tools
