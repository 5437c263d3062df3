// The response commands: one first-in, first-out queue, four command threads that take the
// commands from it, and the runner of one command (as root, with the event's ERRM_ environment
// and the action's EnvList), which keeps part of the command's output and writes a start and a
// completion audit record.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/rmf/base/ccommand.h"
#include "platform/rmf/core/rm_runnable.h"

namespace talm_rmf {
class RMRmcp;
}

namespace errm {

class Event;

// Where the audit records of the commands go (the condition class control point). The record
// is the caller's; it is not kept after the call.
class ERAuditSink {
 public:
  virtual ~ERAuditSink() = default;
  virtual int makeAuditRecord(qk_structured_data_t* record) = 0;
};

// One command to run for one event and one action. Holds one reference on its event (taken by
// the creator) and refers to the names and environment entries the event owns.
class RunCommand : public talm_base::CCommand {
 public:
  enum : uint32_t { kKeepStdout = 1, kKeepStderr = 2 };
  static constexpr uint32_t kKeep = 2048;  // bytes kept of each stream

  // `envList` (QK_CHAR_PTR_ARRAY, may be null): further "NAME=value" entries, copied.
  // `runnerSetting` is the chunk size the runner hands to outputCapture.
  RunCommand(ERAuditSink* audit, uint32_t eventType, const char* conditionName, const char* command,
             const char* responseName, const timeval* eventTime, uint32_t checkReturnCode,
             int32_t expectedCode, const qk_array_t* envList, Event* event, uint32_t outputMask,
             int runnerSetting);
  ~RunCommand() override;

  // Writes the start record, runs the command as root and waits for it, then commandComplete.
  // Never throws: a failure to run counts as done (no completion record).
  void startCommand();
  void outputCapture(char* out, int outLen, char* err, int errLen) override;
  // Writes the completion record for `status`.
  void commandComplete(int status) override;
  void commandError(int) override {}

  Event* getEvent() const { return event_; }
  const char* getCommand() const { return command_.c_str(); }
  char* const* environment() const { return env_.data(); }
  // The output kept so far (tests).
  std::string keptStdout() const { return std::string(out_, outLen_); }
  std::string keptStderr() const { return std::string(err_, errLen_); }

  // Commands are response commands that administrators write as shell lines (redirections,
  // pipes, $ERRM_ variables): they run through /bin/sh -c. Event data never enters the text.
  static constexpr int kRunFlags = talm_base::CCommand::kShellLine;

 private:
  void writeRecord(uint32_t category, uint32_t templateId, int status, bool withStatus,
                   bool withExpected);

  uint32_t outputMask_;
  ERAuditSink* audit_;
  uint32_t eventType_;
  const char* conditionName_;
  std::string command_;
  const char* responseName_;
  timeval eventTime_;
  uint32_t check_;
  int32_t expected_;
  std::vector<char*> envCopies_;
  std::vector<char*> env_;  // the event's entries, then the copies, then null
  Event* event_;
  uint32_t outLen_ = 0, errLen_ = 0;
  char out_[kKeep + 1];
  char err_[kKeep + 1];
};

// The queue: commands are added at the newest end and taken from the oldest.
class ERCommandQ {
 public:
  ERCommandQ();
  // Deletes the commands never run, dropping their event references.
  ~ERCommandQ();
  ERCommandQ(const ERCommandQ&) = delete;
  ERCommandQ& operator=(const ERCommandQ&) = delete;

  // Takes the command over; wakes one waiting thread. 0.
  int AddRunCommand(RunCommand* command);
  // Waits for a command, takes the oldest and runs it to its end; returns without running
  // anything once the stop flag is set. 0.
  int AssignRunCommand();
  // Sets the stop flag and wakes every waiting thread. 0.
  int signalWaitThreads();
  bool stopped() const { return stop_; }
  size_t size() const;

 private:
  struct ERCommand {
    ERCommand* newer = nullptr;
    ERCommand* older = nullptr;
    RunCommand* cmd;
  };
  std::atomic<int> stop_{0};
  ERCommand* newest_ = nullptr;
  ERCommand* oldest_ = nullptr;
  std::condition_variable wake_;
  mutable std::mutex mu_;
};

// Drops one reference of a command's event; the last one deletes it.
void releaseEvent(Event* event);

// The four command threads of the event-response class with their queue.
class ERCmdThreads {
 public:
  static constexpr int kThreads = 4;
  ERCmdThreads() = default;
  // Stops the threads (cancel) when they still run, and joins them.
  ~ERCmdThreads();
  ERCmdThreads(const ERCmdThreads&) = delete;
  ERCmdThreads& operator=(const ERCmdThreads&) = delete;

  // Makes the queue and starts the threads, each as a framework callback thread of `rmcp`
  // (null: plain threads, for tests). Throws what the thread start throws.
  void start(talm_rmf::RMRmcp* rmcp);
  ERCommandQ* queue() { return queue_.get(); }
  // Sets the stop flag, wakes the threads and waits (polling every 500 microseconds) until all
  // have left their loop; a running command finishes first. Commands still queued are not run.
  void cancel();
  int finished() const { return finished_; }
  bool stopFlag() const { return stop_; }

 private:
  class ERThread : public talm_rmf::RMRunnable {
   public:
    ERThread() : talm_rmf::RMRunnable(0, 0, 1, 0) {}
    int run(void* arg) override;
  };
  std::unique_ptr<ERCommandQ> queue_;
  std::vector<std::unique_ptr<ERThread>> threads_;
  std::atomic<int> stop_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> started_{false};
};

}  // namespace errm
