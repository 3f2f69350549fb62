#include "tests/support/system_bus.h"

#include <systemd/sd-bus.h>

#include <fstream>

namespace pyrlen::test {

namespace {

using namespace std::chrono_literals;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

Bus Connect(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  Bus bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
    return nullptr;
  sd_bus_set_method_call_timeout(raw, 5'000'000);
  return bus;
}

bool HasOwner(const std::string& address, const std::string& name) {
  const Bus bus = Connect(address);
  if (!bus) return false;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", nullptr, &reply, "s", name.c_str());
  if (r >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  return owned != 0;
}

}  // namespace

SystemBus::SystemBus() {
  const auto socket = dir_.Path() / "system_bus_socket";
  address_ = "unix:path=" + socket.string();
  const auto config = dir_.Path() / "system.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"},
      std::vector<std::string>{}, dir_.Path() / "dbus-daemon.log");
  ready_ = daemon_->Started() && WaitFor([&] { return Connect(address_) != nullptr; }, 20s);
}

SystemBus::~SystemBus() {
  for (auto& mock : mocks_) mock->Stop(2s);
  if (daemon_) daemon_->Stop(2s);
}

std::vector<std::string> SystemBus::Env() const { return {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}; }

bool SystemBus::StartTemplate(const std::string& name, const std::string& bus_name, const std::string& parameters) {
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", name};
  if (!parameters.empty()) argv.insert(argv.end(), {"--parameters", parameters});
  mocks_.push_back(std::make_unique<ChildProcess>(argv, Env(), dir_.Path() / (name + ".log")));
  return mocks_.back()->Started() && WaitFor([&] { return HasOwner(address_, bus_name); }, 30s);
}

bool SystemBus::StartLogind() { return StartTemplate("logind", "org.freedesktop.login1", ""); }

bool SystemBus::StartUPower(bool on_battery, double percent) {
  if (!StartTemplate("upower", "org.freedesktop.UPower", on_battery ? R"({"OnBattery": true})" : "")) return false;
  const Bus bus = Connect(address_);
  if (!bus) return false;
  // Type 2 is a battery; state 2 discharging, 1 charging.
  const int r = sd_bus_call_method(bus.get(), "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                   "org.freedesktop.DBus.Mock", "SetupDisplayDevice", nullptr, nullptr, "uuddddxxbsu",
                                   2u, on_battery ? 2u : 1u, percent, 10.0, 100.0, 5.0, std::int64_t{600},
                                   std::int64_t{0}, 1, "battery", 1u);
  return r >= 0;
}

std::vector<Inhibitor> SystemBus::Inhibitors() const {
  std::vector<Inhibitor> list;
  const Bus bus = Connect(address_);
  if (!bus) return list;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply, "") < 0)
    return list;
  if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
      list.push_back({what, who, why, mode});
  }
  sd_bus_message_unref(reply);
  return list;
}

std::string SystemBus::Log() const {
  std::string log = "--- dbus-daemon:\n" + daemon_->Output();
  for (const auto& mock : mocks_) log += "--- dbusmock:\n" + mock->Output();
  return log;
}

}  // namespace pyrlen::test
