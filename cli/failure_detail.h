// After a failure text of the Update command: where the update stopped and
// why, as far as the protocol state and the MIDI service tell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pyrlen::cli {

struct UpdatePlace {
  std::uint32_t pos = 0;    // packets acknowledged
  std::uint32_t range = 0;  // packets in the image
  std::uint64_t image_bytes = 0;
};

// MSG_NO_DEVICE, MSG_OPEN_ERROR, MSG_WRITE_REQUEST_ERROR, MSG_SEND_PACKET_ERROR
// or MSG_CHECKSUM_ERROR.
bool IsFailureText(std::string_view text);

// "packet 3 of 10 (byte offset 1024): the controller refused it, the last of
// 6 attempts; MIDI: ..." for the failure texts (MSG_NO_DEVICE ...
// MSG_CHECKSUM_ERROR); empty for any other text. midi is the MIDI service's
// reason for a failure during the update, or empty.
std::string DescribeFailure(std::string_view text, std::int32_t state, const UpdatePlace& place,
                            const std::string& midi);

}  // namespace pyrlen::cli
