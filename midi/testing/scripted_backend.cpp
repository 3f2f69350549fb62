#include "midi/testing/scripted_backend.h"

#include <algorithm>
#include <atomic>

#include "platform/thread_name.h"

namespace pyrlen::midi {

class ScriptedBackend::Input final : public InputConnection {
 public:
  Input(ScriptedBackend& backend, std::uint64_t id, std::shared_ptr<std::atomic<bool>> vanished,
        std::shared_ptr<PulledBytes> pulled)
      : backend_(backend), id_(id), vanished_(std::move(vanished)), pulled_(std::move(pulled)) {}
  ~Input() override { backend_.Forget(id_); }
  bool Alive() override { return !vanished_->load(); }
  std::size_t Pull(std::span<std::uint8_t> out) override { return pulled_ ? pulled_->ring.Read(out) : 0; }

 private:
  ScriptedBackend& backend_;
  std::uint64_t id_;
  std::shared_ptr<std::atomic<bool>> vanished_;
  std::shared_ptr<PulledBytes> pulled_;
};

class ScriptedBackend::Output final : public OutputConnection {
 public:
  Output(ScriptedBackend& backend, std::uint64_t id, std::string name, std::shared_ptr<std::atomic<bool>> vanished)
      : backend_(backend), id_(id), name_(std::move(name)), vanished_(std::move(vanished)) {}
  ~Output() override { backend_.Forget(id_); }
  MMRESULT Send(std::span<const std::uint8_t> message) override {
    if (vanished_->load()) return MIDIERR_NODEVICE;
    slow_.clear();
    if (const auto due = backend_.SlowSendDue(name_)) {
      slow_.assign(message.begin(), message.end());
      slow_due_ = *due;
      stalled_ = false;
      return MMSYSERR_NOERROR;
    }
    return backend_.SendFrom(name_, message, stalled_);
  }
  MMRESULT Poll() override {
    if (stalled_) return MIDIERR_STILLPLAYING;
    if (!slow_.empty()) {
      if (backend_.CurrentTime() < slow_due_) return MIDIERR_STILLPLAYING;
      const std::vector<std::uint8_t> message = std::move(slow_);
      slow_.clear();
      return backend_.SendFrom(name_, message, stalled_);
    }
    return vanished_->load() ? MIDIERR_NODEVICE : MMSYSERR_NOERROR;
  }
  bool Alive() override { return !vanished_->load(); }

 private:
  ScriptedBackend& backend_;
  std::uint64_t id_;
  std::string name_;
  std::shared_ptr<std::atomic<bool>> vanished_;
  // The last message stalled, or is slow and goes out at slow_due_; the
  // service polls on the sending thread only.
  bool stalled_ = false;
  std::vector<std::uint8_t> slow_;
  clock::time_point slow_due_;
};

ScriptedBackend::ScriptedBackend() : thread_([this] {
  platform::NameThisThread("midi-scripted");
  Run();
}) {}

ScriptedBackend::~ScriptedBackend() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ScriptedBackend::AddPort(const std::string& name) {
  AddInputPort(name);
  AddOutputPort(name);
}

void ScriptedBackend::AddInputPort(const std::string& name) {
  std::lock_guard lock(mutex_);
  inputs_.push_back(name);
}

void ScriptedBackend::AddOutputPort(const std::string& name) {
  std::lock_guard lock(mutex_);
  outputs_.push_back(name);
}

void ScriptedBackend::RemovePort(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase(inputs_, name);
  std::erase(outputs_, name);
  for (auto& [id, connection] : connections_)
    if (connection.name == name) connection.vanished->store(true);
  std::erase_if(schedule_, [&](const Scheduled& s) { return s.port == name; });
  delivered_.notify_all();
}

void ScriptedBackend::AttachPeer(const std::string& name, ScriptedPeer peer) {
  std::lock_guard lock(mutex_);
  peers_[name] = std::move(peer);
}

void ScriptedBackend::DeliverInput(const std::string& name, std::vector<std::uint8_t> bytes,
                                   std::chrono::milliseconds delay) {
  clock::time_point now;
  {
    std::lock_guard lock(mutex_);
    now = Now();
  }
  Schedule(name, std::move(bytes), now + delay);
}

void ScriptedBackend::UseSteppedTime(std::function<std::chrono::milliseconds()> now) {
  std::lock_guard lock(mutex_);
  stepped_now_ = std::move(now);
}

void ScriptedBackend::DeliverDue() {
  std::unique_lock lock(mutex_);
  const clock::time_point now = Now();
  for (auto next = Earliest(); next != schedule_.end() && next->due <= now; next = Earliest()) Deliver(lock, next);
  delivered_.notify_all();
}

ScriptedBackend::clock::time_point ScriptedBackend::Now() const {
  return stepped_now_ ? clock::time_point(stepped_now_()) : clock::now();
}

void ScriptedBackend::SetPieceSize(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  piece_size_ = bytes;
}

void ScriptedBackend::SetPulledInput(bool pulled) {
  std::lock_guard lock(mutex_);
  pulled_input_ = pulled;
}

void ScriptedBackend::InjectResult(const std::string& operation, MMRESULT result, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) injected_[operation].push_back(result);
}

std::vector<std::string> ScriptedBackend::Log() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const LogEntry& e : log_)
    if (!e.callback) out.push_back(e.text);
  return out;
}

std::vector<std::string> ScriptedBackend::CallbackLog() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const LogEntry& e : log_)
    if (e.callback) out.push_back(e.text);
  return out;
}

std::vector<std::string> ScriptedBackend::FullLog() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const LogEntry& e : log_) out.push_back(e.callback ? "callback: " + e.text : e.text);
  return out;
}

void ScriptedBackend::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<std::vector<std::uint8_t>> ScriptedBackend::Sent(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = sent_.find(name);
  return it == sent_.end() ? std::vector<std::vector<std::uint8_t>>{} : it->second;
}

bool ScriptedBackend::WaitUntilDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return delivered_.wait_for(lock, timeout, [this] { return schedule_.empty() && !delivering_; });
}

void ScriptedBackend::SetUnit(const std::string& name, UnitIdentity unit) {
  std::lock_guard lock(mutex_);
  units_[name] = std::move(unit);
}

std::vector<PortInfo> ScriptedBackend::ListInputs() {
  std::lock_guard lock(mutex_);
  std::vector<PortInfo> out;
  for (const std::string& name : inputs_) out.push_back(PortInfo{name, name, UnitOf(name)});
  return out;
}

std::vector<PortInfo> ScriptedBackend::ListOutputs() {
  std::lock_guard lock(mutex_);
  std::vector<PortInfo> out;
  for (const std::string& name : outputs_) out.push_back(PortInfo{name, name, UnitOf(name)});
  return out;
}

std::optional<UnitIdentity> ScriptedBackend::UnitOf(const std::string& name) const {
  const auto unit = units_.find(name);
  return unit != units_.end() ? std::optional<UnitIdentity>(unit->second) : std::nullopt;
}

std::unique_ptr<InputConnection> ScriptedBackend::OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) {
  std::lock_guard lock(mutex_);
  if (std::find(inputs_.begin(), inputs_.end(), port.key) == inputs_.end()) {
    result = MIDIERR_NODEVICE;
    return nullptr;
  }
  const std::uint64_t id = next_connection_++;
  auto vanished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PulledBytes> pulled;
  if (pulled_input_) {
    pulled = std::make_shared<PulledBytes>();
    pulled->wake = std::move(sink.wake);
    connections_[id] = Connection{port.key, ByteSink{}, pulled, vanished};
  } else {
    connections_[id] = Connection{port.key, std::move(sink.bytes), nullptr, vanished};
  }
  return std::make_unique<Input>(*this, id, vanished, std::move(pulled));
}

std::unique_ptr<OutputConnection> ScriptedBackend::OpenOutput(const PortInfo& port, MMRESULT& result) {
  std::lock_guard lock(mutex_);
  if (std::find(outputs_.begin(), outputs_.end(), port.key) == outputs_.end()) {
    result = MIDIERR_NODEVICE;
    return nullptr;
  }
  const std::uint64_t id = next_connection_++;
  auto vanished = std::make_shared<std::atomic<bool>>(false);
  connections_[id] = Connection{port.key, ByteSink{}, nullptr, vanished};
  return std::make_unique<Output>(*this, id, port.key, vanished);
}

std::optional<MMRESULT> ScriptedBackend::Intercept(const ServiceCall& call) {
  std::lock_guard lock(mutex_);
  log_.push_back(LogEntry{std::string(call.text), call.on_delivery_thread});
  const auto it = injected_.find(std::string(call.operation));
  if (it == injected_.end() || it->second.empty()) return std::nullopt;
  const MMRESULT result = it->second.front();
  it->second.pop_front();
  return result;
}

void ScriptedBackend::Schedule(const std::string& name, std::vector<std::uint8_t> bytes, clock::time_point due) {
  {
    std::lock_guard lock(mutex_);
    clock::time_point& last = last_due_[name];
    due = std::max(due, last);
    last = due;
    schedule_.push_back(Scheduled{due, next_order_++, name, std::move(bytes)});
  }
  wake_.notify_all();
}

void ScriptedBackend::StallSends(const std::string& name, int count) {
  std::lock_guard lock(mutex_);
  stalls_[name] = count;
}

void ScriptedBackend::SlowSends(const std::string& name, int count, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  slow_sends_[name] = {count, duration};
}

std::optional<ScriptedBackend::clock::time_point> ScriptedBackend::SlowSendDue(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto slow = slow_sends_.find(name);
  if (slow == slow_sends_.end() || slow->second.first <= 0) return std::nullopt;
  --slow->second.first;
  return Now() + slow->second.second;
}

ScriptedBackend::clock::time_point ScriptedBackend::CurrentTime() const {
  std::lock_guard lock(mutex_);
  return Now();
}

MMRESULT ScriptedBackend::SendFrom(const std::string& name, std::span<const std::uint8_t> message, bool& stalled) {
  clock::time_point sent_at;
  ScriptedPeer peer;
  {
    std::lock_guard lock(mutex_);
    const auto stall = stalls_.find(name);
    stalled = stall != stalls_.end() && stall->second > 0;
    if (stalled) {
      --stall->second;
      return MMSYSERR_NOERROR;
    }
    sent_at = Now();
    sent_[name].emplace_back(message.begin(), message.end());
    if (const auto it = peers_.find(name); it != peers_.end()) peer = it->second;
  }
  // The peer may remove ports (a device that vanishes), so no lock is held.
  if (!peer) return MMSYSERR_NOERROR;
  for (ScriptedReply& reply : peer(message)) Schedule(name, std::move(reply.bytes), sent_at + reply.delay);
  return MMSYSERR_NOERROR;
}

void ScriptedBackend::Forget(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

std::deque<ScriptedBackend::Scheduled>::iterator ScriptedBackend::Earliest() {
  return std::min_element(schedule_.begin(), schedule_.end(), [](const Scheduled& a, const Scheduled& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
}

void ScriptedBackend::Deliver(std::unique_lock<std::mutex>& lock, std::deque<Scheduled>::iterator next) {
  Scheduled item = std::move(*next);
  schedule_.erase(next);
  std::vector<ByteSink> sinks;
  std::vector<std::shared_ptr<PulledBytes>> pulled;
  for (const auto& [id, connection] : connections_) {
    if (connection.name != item.port || connection.vanished->load()) continue;
    if (connection.sink) sinks.push_back(connection.sink);
    if (connection.pulled) pulled.push_back(connection.pulled);
  }
  const std::size_t piece = piece_size_ == 0 ? std::max<std::size_t>(item.bytes.size(), 1) : piece_size_;
  delivering_ = true;
  lock.unlock();
  for (std::size_t at = 0; at < item.bytes.size(); at += piece) {
    const std::span<const std::uint8_t> part(item.bytes.data() + at, std::min(piece, item.bytes.size() - at));
    for (const ByteSink& sink : sinks) sink(part);
    // As JACK's process callback does: the bytes first, then the wake-up;
    // bytes that find the ring full are lost and counted.
    for (const auto& input : pulled) {
      if (!input->ring.Write(part)) pulled_lost_.fetch_add(part.size());
      input->wake();
    }
  }
  lock.lock();
  delivering_ = false;
}

void ScriptedBackend::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // On stepped time, DeliverDue delivers on the stepping thread.
    if (schedule_.empty() || stepped_now_) {
      delivered_.notify_all();
      wake_.wait(lock);
      continue;
    }
    const auto next = Earliest();
    if (next->due > clock::now()) {
      wake_.wait_until(lock, next->due);
      continue;
    }
    Deliver(lock, next);
  }
}

}  // namespace pyrlen::midi
