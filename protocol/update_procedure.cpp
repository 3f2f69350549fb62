#include "protocol/update_procedure.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/clock.h"
#include "protocol/midi_trans.h"
#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"

std::atomic<int> g_nStopRequest{0};

namespace {

bool StopRequested() { return g_nStopRequest.load() != 0; }
// Set when the transfer itself ended on request (not when a request came
// after it had already failed), for RunUpdateCommand. User-interface thread only.
bool g_bTransferStopped = false;

constexpr int MAX_RETRIES = 5;  // after the first attempt: six attempts per packet
constexpr DWORD VERDICT_WAIT_MS = 100;

// Formats into local storage: tracing must not allocate in the packet loop.
[[gnu::format(printf, 2, 3)]] void TraceF(CUpdateView& view, const char* format, ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) view.Trace(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

std::uint32_t PacketCount(std::int32_t length) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(length) + (MAX_PACKET_DATA - 1)) / MAX_PACKET_DATA);
}

}  // namespace

void FormatUnconfirmedMessage(char* text, std::size_t size, std::uint32_t packet, std::uint32_t packets) {
  std::snprintf(text, size, MSG_UPDATE_UNCONFIRMED_FORMAT, static_cast<unsigned>(packet),
                static_cast<unsigned>(packets));
}

int DoUpdateTransfer(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length) {
  trans.m_nResentPacket = 0;
  if (StopRequested()) {
    view.OnInterrupted(0, 0, 0);
    g_bTransferStopped = true;
    return 0;
  }
  const std::uint32_t checksum = CalcChecksum(image, length);
  TraceF(view, "write request: %d bytes, checksum %u", length, static_cast<unsigned>(checksum));
  if (!trans.WriteRequest(static_cast<std::uint32_t>(length), checksum)) {
    view.ShowMessage(MSG_WRITE_REQUEST_ERROR);
    return 0;
  }

  // The whole packet count: a progress range is not limited to 16 bits here.
  const std::uint32_t packets = PacketCount(length);
  view.SetProgressRange(packets);
  view.SetProgressPos(0);

  std::int32_t offset = 0;
  std::int32_t remaining = length;
  int retries = 0;
  std::uint32_t packet = 1;
  while (remaining > 0) {
    // Between packets only: a packet that went out is waited for, so what the
    // controller holds is known to the packet.
    if (StopRequested()) {
      TraceF(view, "packet %u/%u: stopped on request before sending", static_cast<unsigned>(packet),
             static_cast<unsigned>(packets));
      view.OnInterrupted(packet, packets, offset);
      g_bTransferStopped = true;
      return 0;
    }
    const std::int32_t n = remaining >= MAX_PACKET_DATA ? MAX_PACKET_DATA : remaining;
    TraceF(view, "packet %u/%u: offset %d, %d bytes, attempt %d", static_cast<unsigned>(packet),
           static_cast<unsigned>(packets), offset, n, retries + 1);
    if (trans.SendPacket(image + offset, n)) {
      retries = 0;
      offset += n;
      remaining -= n;
      ++packet;
      // Read back from the control and raised by one: the position is the
      // number of acknowledged packets.
      view.SetProgressPos(view.GetProgressPos() + 1);
    } else {
      ++retries;
      if (retries > MAX_RETRIES) {
        TraceF(view, "packet %u/%u: no acknowledgement after %d attempts", static_cast<unsigned>(packet),
               static_cast<unsigned>(packets), MAX_RETRIES + 1);
        view.ShowMessage(MSG_SEND_PACKET_ERROR);
        return 0;
      }
      if (trans.m_bNoAnswer) {
        // The controller may have taken the packet and only its answer got
        // lost or is later still: the resend may be appended a second time.
        if (trans.m_nResentPacket == 0) trans.m_nResentPacket = packet;
        TraceF(view, "packet %u/%u: no answer, not even late; sending it again, so the image cannot be confirmed",
               static_cast<unsigned>(packet), static_cast<unsigned>(packets));
      } else {
        TraceF(view, "packet %u/%u: refused or not sent", static_cast<unsigned>(packet),
               static_cast<unsigned>(packets));
      }
    }
  }

  // The verdict follows the last acknowledgement, possibly a little later:
  // one look at once and, unless it is there, one more 100 ms later.
  if (g_nProtoState.load() != IMAGE_OK) Sleep(VERDICT_WAIT_MS);
  const std::int32_t state = g_nProtoState.load();
  if (state == IMAGE_OK) {
    view.Trace("verdict: image accepted");
    return 1;
  }
  view.Trace(state == IMAGE_BAD ? "verdict: image rejected" : "verdict: none received");
  view.ShowMessage(MSG_CHECKSUM_ERROR);
  return 0;
}

UpdateOutcome RunUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image,
                               std::int32_t length) {
  return RunUpdateCommand(trans, view, image, length, [&](const unsigned char* data, std::int32_t n) {
    return DoUpdateTransfer(trans, view, data, n);
  });
}

UpdateOutcome RunUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length,
                               const UpdateTransfer& transfer) {
  // Without an image there is nothing to announce: tell the user instead of
  // sending an empty write request that can only end in a wrong diagnosis.
  if (image == nullptr || length <= 0) {
    view.ShowMessage(MSG_NO_IMAGE);
    return UpdateOutcome::NoImage;
  }
  g_bTransferStopped = false;
  // Asked to stop before anything was sent: the controller is not touched.
  const auto stopped = [&] {
    if (!StopRequested()) return false;
    view.OnInterrupted(0, 0, 0);
    return true;
  };
  if (stopped()) return UpdateOutcome::Interrupted;
  view.Trace("searching for the controller");
  if (!trans.FindDevice()) {
    view.ShowMessage(MSG_NO_DEVICE);
    return UpdateOutcome::NoDevice;
  }
  TraceF(view, "controller found: input port %d, output port %d", trans.m_nInDevice, trans.m_nOutDevice);
  view.OnControllerFound(trans.m_nInDevice, trans.m_nOutDevice);
  if (stopped()) return UpdateOutcome::Interrupted;
  if (!trans.OpenDevice()) {
    view.ShowMessage(MSG_OPEN_ERROR);
    return UpdateOutcome::OpenError;
  }
  trans.m_nResentPacket = 0;
  if (transfer(image, length)) {
    if (trans.m_nResentPacket == 0) {
      // The ports stay open while the user reads the success message.
      view.ShowMessage(MSG_UPDATE_OK);
      trans.CloseDevice();
      return UpdateOutcome::Success;
    }
    trans.CloseDevice();
    char text[UNCONFIRMED_MESSAGE_SIZE];
    FormatUnconfirmedMessage(text, sizeof text, trans.m_nResentPacket, PacketCount(length));
    view.ShowMessage(text);
    return UpdateOutcome::Unconfirmed;
  }
  trans.CloseDevice();
  // A transfer that stopped on request has told its view where; nothing more
  // is shown, the caller says what it means.
  if (g_bTransferStopped) return UpdateOutcome::Interrupted;
  view.ShowMessage(MSG_UPDATE_FAILED);
  return UpdateOutcome::Failed;
}
