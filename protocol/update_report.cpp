#include "protocol/update_report.h"

#include <csignal>

#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"

std::uint32_t CUpdateReport::AttemptsOf(std::uint32_t packet) const {
  for (const CPacketAttempts& a : m_attempts)
    if (a.m_nPacket == packet) return a.m_nCount;
  return 1;
}

std::uint32_t PacketCount(std::uint32_t length) {
  return (length + (MAX_PACKET_DATA - 1)) / MAX_PACKET_DATA;
}

std::string StopCauseName(int stopRequest) {
  switch (stopRequest) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef _WIN32
    case SIGBREAK: return "SIGBREAK";
#else
    case SIGHUP: return "SIGHUP";
#endif
    case STOP_SESSION_END: return "the session ended";
    case STOP_DISPLAY_LOST: return "the display was lost";
    default: return "signal " + std::to_string(stopRequest);
  }
}

CStopText DescribeStop(const CUpdateReport& report) {
  if (report.m_nPacket == 0) return {"before the image was sent", "The controller was not changed."};
  return {"at packet " + std::to_string(report.m_nPacket) + " of " + std::to_string(report.m_nPackets) +
              " (byte offset " + std::to_string(report.m_nOffset) + "); " + std::to_string(report.m_nAcknowledged) +
              (report.m_nAcknowledged == 1 ? " packet was" : " packets were") + " acknowledged",
          "The controller holds a partial image: update it again before you power-cycle it."};
}
