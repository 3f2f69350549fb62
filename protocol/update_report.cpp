/*
 * Counts packets by rounding up: 513 bytes take two, 0 none.
 */
#include "protocol/update_report.h"

#include "protocol/sysex_messages.h"

std::uint32_t PacketCount(std::uint32_t length) {
  return (length + (MAX_PACKET_DATA - 1)) / MAX_PACKET_DATA;
}
