// A private D-Bus system bus for one test, with python3-dbusmock standing in
// for systemd-logind and UPower on it: what a program started with Env()
// takes for the machine's system bus. The test reads back the inhibitor
// locks the stand-in logind holds, and sets the battery the stand-in UPower
// reports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pyrlen::test {

struct Inhibitor {
  std::string what, who, why, mode;
};

class SystemBus {
 public:
  SystemBus();
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // True once the bus daemon answers.
  bool Ready() const { return ready_; }
  // DBUS_SYSTEM_BUS_ADDRESS for a child process.
  std::vector<std::string> Env() const;

  // The stand-in logind (org.freedesktop.login1), running once this returns true.
  bool StartLogind();
  // The stand-in UPower: OnBattery as given, its display device a present
  // battery at percent.
  bool StartUPower(bool on_battery, double percent);

  // The inhibitor locks logind holds now; nothing when it does not answer.
  std::vector<Inhibitor> Inhibitors() const;
  std::string Log() const;

 private:
  bool StartTemplate(const std::string& name, const std::string& bus_name, const std::string& parameters);

  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> mocks_;
  bool ready_ = false;
};

}  // namespace pyrlen::test
