// What the port-layer tests share: the program-wide port state put back to
// its start values, captured application messages, a recorder for the
// complete-message handler, and opening one port of either direction.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "midi/midi_device.h"
#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "tests/support/child_process.h"

namespace pyrlen::midi::test {

using Bytes = std::vector<std::uint8_t>;

// Complete messages handed to g_pfnOnMessage. A plain function pointer is
// installed, so the recorder is a global.
class MessageRecorder {
 public:
  static MessageRecorder& Instance() {
    static MessageRecorder recorder;
    return recorder;
  }
  static void Handler(const unsigned char* message, std::int32_t length) {
    Instance().Record(message, length);
  }
  void Record(const unsigned char* message, std::int32_t length) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message, message + length);
    from_assembly_.push_back(message == g_pInAssembly);
  }
  std::vector<Bytes> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // True when every message was handed over from the front of the assembly buffer.
  bool AllFromAssemblyStart() const {
    std::lock_guard lock(mutex_);
    for (const bool b : from_assembly_)
      if (!b) return false;
    return true;
  }
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return pyrlen::test::WaitFor([&] { return Messages().size() >= count; }, timeout);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    from_assembly_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> messages_;
  std::vector<bool> from_assembly_;
};

// Texts shown through the application message box.
class ShownMessages {
 public:
  ShownMessages() {
    pyrlen::SetAppMessageHandler([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      texts_.emplace_back(text);
    });
  }
  ~ShownMessages() { pyrlen::SetAppMessageHandler({}); }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

inline void ResetPortLayerGlobals() {
  while (g_nTransCount > 0) ReleaseMidiDevice();
  g_hInPort = nullptr;
  g_hOutPort = nullptr;
  g_inHeader = MIDIHDR{};
  g_bInStopping = 0;
  g_nAssemblyLen = 0;
  g_pfnOnMessage = nullptr;
  MessageRecorder::Instance().Clear();
}

// The layer's own opens, one direction at a time. Returns the open's result.
inline MMRESULT OpenInputPort(CMidiDevice& device, UINT id) {
  MMRESULT result = MMSYSERR_ERROR;
  device.OpenInput(id, &result);
  return result;
}

inline MMRESULT OpenOutputPort(CMidiDevice& device, UINT id) {
  MMRESULT result = MMSYSERR_ERROR;
  device.OpenOutput(id, &result);
  return result;
}

// A port layer over a fresh scripted backend.
class PortLayerTest : public ::testing::Test {
 protected:
  PortLayerTest() { ResetPortLayerGlobals(); }
  ~PortLayerTest() override {
    pyrlen::midi::WaitForDeliveryIdle(std::chrono::seconds(5));
    g_pfnOnMessage = nullptr;
  }
  void TearDown() override {
    // Closing through the layer first keeps the service's state and ours in step.
    if (device_ != nullptr) {
      g_bInStopping = 1;
      device_->CloseInput();
      device_->CloseOutput();
    }
  }

  CMidiDevice& Device() {
    if (device_ == nullptr) device_ = AcquireMidiDevice();
    return *device_;
  }

  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  ScopedBackend scoped_{backend_};
  ShownMessages shown_;
  CMidiDevice* device_ = nullptr;
};

}  // namespace pyrlen::midi::test
