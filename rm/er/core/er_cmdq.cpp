/*
 * Queued shell commands are run here on a fixed set of threads, with an audit record before and
 * after each run. A RunCommand passed to AddRunCommand waits in a linked list until a thread
 * looping in ERThread::run takes it through AssignRunCommand, which calls startCommand and then
 * frees the command and its event reference. outputCapture fills the buffers from which
 * commandComplete chooses the record's template. Threads use the queue until they leave their
 * loop, so shutdown goes in the order cancel, join, destruction of the queue.
 */
#include "rm/er/core/er_cmdq.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/rmf/core/rm_control.h"
#include "rm/er/core/er_audit.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_event.h"

namespace errm {

void releaseEvent(Event* event) {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference; of two threads releasing at once, just one sees it.
  if (event && event->refCount.fetch_sub(1) == 1) delete event;
}

// ---- RunCommand -------------------------------------------------------------------------------

RunCommand::RunCommand(ERAuditSink* audit, uint32_t eventType, const char* conditionName,
                       const char* command, const char* responseName, const timeval* eventTime,
                       uint32_t checkReturnCode, int32_t expectedCode, const qk_array_t* envList,
                       Event* event, uint32_t outputMask, int runnerSetting)
    : talm_base::CCommand(runnerSetting),
      outputMask_(outputMask),
      audit_(audit),
      eventType_(eventType),
      conditionName_(conditionName),
      command_(command ? command : ""),
      responseName_(responseName),
      eventTime_(*eventTime),
      check_(checkReturnCode),
      expected_(expectedCode),
      event_(event) {
  out_[0] = err_[0] = '\0';
  try {
    for (uint32_t i = 0; envList && i < envList->count; ++i)
      if (envList->elements[i].ptr_char)
        envCopies_.push_back(erStrdup(envList->elements[i].ptr_char));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the copies already
    // listed are freed here.
    for (char* c : envCopies_) std::free(c);
    throw;
  }
  // These entries are borrowed from the event, so the event has to outlive this object.
  for (uint32_t i = 0; event && i < event->envCount(); ++i) env_.push_back(event->envList()[i]);
  for (char* c : envCopies_) env_.push_back(c);
  env_.push_back(nullptr);
}

RunCommand::~RunCommand() {
  for (char* c : envCopies_) std::free(c);
}

void RunCommand::writeRecord(uint32_t category, uint32_t templateId, int status, bool withStatus,
                             bool withExpected) {
  if (audit_ == nullptr) return;
  SdBuilder b;
  b.addInt64(nowMicros());
  b.addUint32(category);
  b.addUint32(templateId);
  b.addUint32(1);
  b.addUint32(eventType_);
  b.addText(conditionName_);
  b.addInt64(timeMicros(eventTime_));
  b.addText(command_.c_str());
  b.addText(responseName_);
  if (withStatus) b.addInt32(status);
  if (withExpected) b.addInt32(expected_);
  if (withStatus) {
    // outLen_ is at most kKeep and the buffer has kKeep + 1 bytes, so the terminator fits even
    // after 2048 kept bytes.
    out_[outLen_] = '\0';
    err_[errLen_] = '\0';
    // An empty stream adds no element, in step with the template choice in commandComplete: a
    // missed code with only standard error kept gives 9 + status + expected code + 1 text = 12
    // elements.
    if (outLen_) b.addText(out_);
    if (errLen_) b.addText(err_);
  }
  qk_structured_data_t* sd = b.make();
  audit_->makeAuditRecord(sd);
  std::free(sd);
}

void RunCommand::startCommand() {
  try {
    // If building this record throws, control leaves the block and the command is not run.
    writeRecord(ER_CAT_INFO, ER_TPL_CMD_ETYPE + ER_CMD_WILL_RUN, 0, false, false);
    int status = 0;
    runUserCommandWait(command_.c_str(), env_.data(), "root", &status,
                       int(outputMask_ & (kKeepStdout | kKeepStderr)) | kRunFlags);
    commandComplete(status);
  } catch (const std::exception& e) {
    erTraceErrorText("RunCommand::startCommand", e.what());
  }
}

void RunCommand::outputCapture(char* out, int outLen, char* err, int errLen) {
  if ((outputMask_ & kKeepStdout) && outLen > 0 && outLen_ < kKeep) {
    // Only the room left is filled: with 2000 bytes kept and a chunk of 100, n is 48, and later
    // chunks are dropped.
    uint32_t n = std::min<uint32_t>(uint32_t(outLen), kKeep - outLen_);
    std::memcpy(out_ + outLen_, out, n);
    outLen_ += n;
  }
  if ((outputMask_ & kKeepStderr) && errLen > 0 && errLen_ < kKeep) {
    uint32_t n = std::min<uint32_t>(uint32_t(errLen), kKeep - errLen_);
    std::memcpy(err_ + errLen_, err, n);
    errLen_ += n;
  }
}

void RunCommand::commandComplete(int status) {
  // Templates by outcome, for none / standard output only / standard error only / both.
  static const uint32_t kNoCheck[4] = {
      ER_TPL_CMD_ETYPE + ER_CMD_RAN, ER_TPL_CMD_ETYPE + ER_CMD_RAN_OUT,
      ER_TPL_CMD_ETYPE + ER_CMD_RAN_ERR, ER_TPL_CMD_ETYPE + ER_CMD_RAN_BOTH};
  static const uint32_t kMatch[4] = {
      ER_TPL_CMD_ETYPE + ER_CMD_MATCHED, ER_TPL_CMD_ETYPE + ER_CMD_MATCHED_OUT,
      ER_TPL_CMD_ETYPE + ER_CMD_MATCHED_ERR, ER_TPL_CMD_ETYPE + ER_CMD_MATCHED_BOTH};
  static const uint32_t kNoMatch[4] = {
      ER_TPL_CMD_ETYPE + ER_CMD_NOT_MATCHED, ER_TPL_CMD_ETYPE + ER_CMD_NOT_MATCHED_OUT,
      ER_TPL_CMD_ETYPE + ER_CMD_NOT_MATCHED_ERR, ER_TPL_CMD_ETYPE + ER_CMD_NOT_MATCHED_BOTH};
  // Index into the tables above: 1 for standard output, 2 for standard error, 3 for both. Expected
  // 0, status 2 and only standard error kept select kNoMatch[2], template 39 + 11 = 50.
  int kind = (outLen_ ? 1 : 0) + (errLen_ ? 2 : 0);
  if (check_ && status != expected_)
    writeRecord(ER_CAT_ERROR, kNoMatch[kind], status, true, true);
  else if (check_)
    writeRecord(ER_CAT_INFO, kMatch[kind], status, true, false);
  else
    writeRecord(ER_CAT_INFO, kNoCheck[kind], status, true, false);
}

// ---- ERCommandQ -------------------------------------------------------------------------------

ERCommandQ::ERCommandQ() = default;

ERCommandQ::~ERCommandQ() {
  ERCommand* c = oldest_;
  while (c) {
    ERCommand* next = c->newer;
    // The event is read out before the command goes, and released after it, because the command
    // points into the event and does not release it itself.
    Event* e = c->cmd->getEvent();
    delete c->cmd;
    releaseEvent(e);
    delete c;
    c = next;
  }
}

int ERCommandQ::AddRunCommand(RunCommand* command) {
  auto* c = new ERCommand{nullptr, nullptr, command};
  std::lock_guard<std::mutex> g(mu_);
  if (newest_) {
    newest_->newer = c;
    c->older = newest_;
    newest_ = c;
  } else {
    newest_ = oldest_ = c;
  }
  wake_.notify_one();
  return 0;
}

int ERCommandQ::AssignRunCommand() {
  ERCommand* c = nullptr;
  {
    // The lock covers only the unlinking, so other threads can add and take commands while this
    // one runs; commands start in queue order but may finish in another.
    std::unique_lock<std::mutex> g(mu_);
    wake_.wait(g, [&] { return oldest_ != nullptr || stop_ != 0; });
    // The stop flag wins over waiting commands: they stay linked for the destructor to delete.
    if (stop_ == 0) {
      c = oldest_;
      oldest_ = c->newer;
      if (oldest_)
        oldest_->older = nullptr;
      else
        newest_ = nullptr;
    }
  }
  if (c == nullptr) return 0;
  Event* e = c->cmd->getEvent();
  // The flag is tested again because it may have been set after the command was unlinked; the
  // command is then freed without being run.
  if (stop_ == 0) c->cmd->startCommand();
  delete c->cmd;
  delete c;
  releaseEvent(e);
  return 0;
}

int ERCommandQ::signalWaitThreads() {
  stop_ = 1;
  // Taking the mutex after setting the flag closes a gap: a thread that tested the flag before it
  // was set is already waiting by now, so the notification reaches it.
  std::lock_guard<std::mutex> g(mu_);
  wake_.notify_all();
  return 0;
}

size_t ERCommandQ::size() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (ERCommand* c = oldest_; c; c = c->newer) ++n;
  return n;
}

// ---- command threads --------------------------------------------------------------------------

int ERCmdThreads::ERThread::run(void* arg) {
  auto* t = static_cast<ERCmdThreads*>(arg);
  while (t->stop_ == 0) t->queue_->AssignRunCommand();
  ++t->finished_;
  return 0;
}

void ERCmdThreads::start(talm_rmf::RMRmcp* rmcp) {
  if (started_) return;
  // The threads use the queue as soon as they run, so it is made before the first one starts.
  queue_ = std::make_unique<ERCommandQ>();
  for (int i = 0; i < kThreads; ++i) {
    auto t = std::make_unique<ERThread>();
    int rc = t->start(this);
    if (rc != 0)
      throw talm_rmf::RMOperError("EventResponseRccp::StartUp", __LINE__, __FILE__,
                                  "pthread_create", rc);
    ERThread* raw = t.get();
    threads_.push_back(std::move(t));
    // Set with the first thread, so that if a later start throws, cancel still stops the earlier
    // ones; it counts against threads_.size(), not kThreads.
    started_ = true;
    if (rmcp) {
      pthread_t tid;
      rmcp->startCallbackThread(&tid, raw);
    }
  }
}

void ERCmdThreads::cancel() {
  if (!started_) return;
  stop_ = 1;
  queue_->signalWaitThreads();
  while (finished_ < int(threads_.size())) usleep(500);
}

ERCmdThreads::~ERCmdThreads() {
  cancel();
  // A thread counted in finished_ may still be returning from run, so the join is needed before
  // its object is destroyed.
  for (auto& t : threads_) t->join();
}

}  // namespace errm
