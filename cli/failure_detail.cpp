#include "cli/failure_detail.h"

#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"

namespace pyrlen::cli {

bool IsFailureText(std::string_view text) {
  return text == MSG_NO_DEVICE || text == MSG_OPEN_ERROR || text == MSG_WRITE_REQUEST_ERROR ||
         text == MSG_SEND_PACKET_ERROR || text == MSG_CHECKSUM_ERROR;
}

std::string DescribeFailure(std::string_view text, std::int32_t state, const UpdatePlace& place,
                            const std::string& midi) {
  std::string where;
  std::string why;
  if (text == MSG_NO_DEVICE) {
    where = "search";
    why = "no port pair answered the probe as a Pyrlen controller";
  } else if (text == MSG_OPEN_ERROR) {
    where = "opening the controller's ports";
  } else if (text == MSG_WRITE_REQUEST_ERROR) {
    where = "write request (" + std::to_string(place.image_bytes) + " bytes)";
    why = state == WRITE_REQ_NAK ? "the controller refused it" : "no acknowledgement within 50 ms";
  } else if (text == MSG_SEND_PACKET_ERROR) {
    where = "packet " + std::to_string(place.pos + 1) + " of " + std::to_string(place.range) + " (byte offset " +
            std::to_string(static_cast<std::uint64_t>(place.pos) * MAX_PACKET_DATA) + ")";
    why = state == PACKET_NAK ? "the controller refused it, the last of 6 attempts"
                              : "no acknowledgement within 200 ms, the last of 6 attempts";
  } else if (text == MSG_CHECKSUM_ERROR) {
    where = "after packet " + std::to_string(place.pos) + " of " + std::to_string(place.range);
    why = state == IMAGE_BAD ? "the controller rejected the image: its length or byte sum did not match"
                             : "no verdict from the controller";
  } else {
    return {};
  }
  if (!midi.empty()) why += why.empty() ? "MIDI: " + midi : "; MIDI: " + midi;
  return why.empty() ? where : where + ": " + why;
}

}  // namespace pyrlen::cli
