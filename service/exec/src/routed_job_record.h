// Private: the record a routed job is handed over with, built from the job as copies the record
// owns (strings and null-ended lists), freed with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job/batch_job.h"
#include "qclient/batch_calls.h"

namespace exec {

class OwnedRoutedJob {
 public:
  // The job's fields at the time of the call. Empty strings stay empty (never null); every list
  // is an array ended by a null entry.
  explicit OwnedRoutedJob(const BatchJob& job);
  OwnedRoutedJob(const OwnedRoutedJob&) = delete;
  OwnedRoutedJob& operator=(const OwnedRoutedJob&) = delete;

  // The record, valid while this object lives.
  const RoutedJobRecord& record() const { return record_; }

 private:
  LPSTR Keep(const std::string& text);
  LPSTR* KeepList(const std::vector<std::string>& list);

  std::vector<std::unique_ptr<char[]>> strings_;
  std::vector<std::unique_ptr<LPSTR[]>> lists_;
  RoutedJobRecord record_{};
};

}  // namespace exec
