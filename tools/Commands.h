// The subcommands. Each returns the process's exit status, prints its own
// failure line, and throws UsageError for input the command line lets
// through but the command cannot use.
#pragma once

#include "CommandLine.h"

namespace vok::tools {

int runPut(const GlobalOptions& global, const PutOptions& options);
int runPutTree(const GlobalOptions& global, const PutOptions& options);
int runGet(const GlobalOptions& global, const GetOptions& options);
int runGetTree(const GlobalOptions& global, const GetOptions& options);
int runSync(const GlobalOptions& global, const SyncOptions& options);
int runList(const GlobalOptions& global, const ListOptions& options);
int runUploads(const GlobalOptions& global, const UploadsOptions& options);
int runAbortUpload(const GlobalOptions& global, const AbortOptions& options);
int runStat(const GlobalOptions& global, const StatOptions& options);
int runCopy(const GlobalOptions& global, const CopyOptions& options);
int runRemove(const GlobalOptions& global, const RemoveOptions& options);
int runRemoveTree(const GlobalOptions& global, const RemoveOptions& options);
int runMove(const GlobalOptions& global, const MoveOptions& options);
int runMakeBucket(const GlobalOptions& global, const MakeBucketOptions& options);
int runRemoveBucket(const GlobalOptions& global, const RemoveBucketOptions& options);
int runListBuckets(const GlobalOptions& global, const ListOptions& options);
int runUrl(const GlobalOptions& global, const UrlOptions& options);
int runServe(const GlobalOptions& global, const ServeOptions& options);

}  // namespace vok::tools
