#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/power_guard.h"

namespace {

// logind and UPower answer at once or not at all: a bus that does not answer
// within this long is taken as no answer, and the update goes on. The
// controller waits meanwhile, found but not yet told of an image.
constexpr std::uint64_t CALL_TIMEOUT_US = 1'000'000;

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// The system bus (DBUS_SYSTEM_BUS_ADDRESS where set), or null with the
// reason. The time limit holds from the first message on, the bus's own
// greeting included: a bus that takes the connection but never answers costs
// one limit, not the library's default of 25 s.
Bus SystemBus(std::string& why) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  Bus bus(raw);
  if (r >= 0) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    r = sd_bus_set_address(raw, address != nullptr ? address : "unix:path=/run/dbus/system_bus_socket");
  }
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_set_method_call_timeout(raw, CALL_TIMEOUT_US);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    why = std::string("no system bus (") + std::strerror(-r) + ")";
    return nullptr;
  }
  return bus;
}

}  // namespace

int CPowerGuard::Take() {
  Release();
  m_strWhy.clear();
  Bus bus = SystemBus(m_strWhy);
  if (!bus) return 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep:shutdown:idle",
                             INHIBIT_WHO, INHIBIT_WHY, "block");
  if (r < 0) {
    m_strWhy = std::string("systemd-logind did not take the inhibitor (") +
               (error.message != nullptr ? error.message : std::strerror(-r)) + ")";
    sd_bus_error_free(&error);
    return 0;
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The message owns its descriptor: the lock is a copy of ours.
  if (r >= 0) m_nFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  if (m_nFd < 0) {
    m_strWhy = "systemd-logind's answer held no lock";
    return 0;
  }
  m_bHeld = true;
  return 1;
}

void CPowerGuard::Release() {
  if (m_nFd >= 0) ::close(m_nFd);
  m_nFd = -1;
  m_bHeld = false;
}

BatteryState ReadBatteryState() {
  std::string why;
  Bus bus = SystemBus(why);
  if (!bus) return {};
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int on_battery = 0;
  if (sd_bus_get_property_trivial(bus.get(), "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                  "org.freedesktop.UPower", "OnBattery", &error, 'b', &on_battery) < 0) {
    sd_bus_error_free(&error);
    return {};
  }
  // The display device sums up the batteries that power the computer.
  const char* display = "/org/freedesktop/UPower/devices/DisplayDevice";
  int present = 0;
  double percent = 0;
  if (sd_bus_get_property_trivial(bus.get(), "org.freedesktop.UPower", display, "org.freedesktop.UPower.Device",
                                  "IsPresent", &error, 'b', &present) < 0 ||
      sd_bus_get_property_trivial(bus.get(), "org.freedesktop.UPower", display, "org.freedesktop.UPower.Device",
                                  "Percentage", &error, 'd', &percent) < 0) {
    sd_bus_error_free(&error);
    return {true, on_battery != 0, 100.0};
  }
  if (present == 0) return {true, false, 0};
  return {true, on_battery != 0, percent};
}
