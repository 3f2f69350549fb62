// The Update command and its transfer procedure, independent of any window:
// the dialog and the command-line updater both drive it through CUpdateView.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

class CMidiTrans;

// What the procedure needs of its caller: a progress indicator whose position
// is read back and raised by one per acknowledged packet, and modal messages.
class CUpdateView {
 public:
  virtual ~CUpdateView() = default;
  // Range 0..count, count being the number of packets of the image.
  virtual void SetProgressRange(std::uint32_t count) = 0;
  virtual void SetProgressPos(std::uint32_t pos) = 0;
  virtual std::uint32_t GetProgressPos() = 0;
  // Shows text to the user and returns when the user has taken note of it.
  virtual void ShowMessage(const char* text) = 0;
  // One line per protocol step (search, write request, each packet attempt,
  // verdict), for callers that log them; the window ignores them.
  virtual void Trace(std::string_view /*step*/) {}
  // The search took the pair of input port `in` and output port `out`.
  virtual void OnControllerFound(std::int32_t /*in*/, std::int32_t /*out*/) {}
  // The transfer stopped on request (g_nStopRequest) before packet `packet`
  // of `packets` (byte offset `offset`) was sent; packet - 1 packets were
  // acknowledged. packets is 0 when it stopped before the write request, so
  // the controller was not touched. The window shows nothing further.
  virtual void OnInterrupted(std::uint32_t /*packet*/, std::uint32_t /*packets*/, std::int32_t /*offset*/) {}
};

// A request to end the Update command early: 0 for none, else why (a signal
// number, STOP_SESSION_END or STOP_DISPLAY_LOST). The procedure looks at it before the write
// request and before each packet, so the packet in flight is finished first;
// then the ports are closed and no further message is shown. Lock-free, so a
// signal handler may set it.
extern std::atomic<int> g_nStopRequest;
static_assert(std::atomic<int>::is_always_lock_free);
inline constexpr int STOP_SESSION_END = 1000;
// The window's connection to its display went away (the X server ended with
// the session, or failed).
inline constexpr int STOP_DISPLAY_LOST = 1001;

// Texts shown to the user, in the order the procedure may show them.
inline constexpr const char* MSG_NO_IMAGE = "Please choose a firmware file with \"Browse\" first.";
inline constexpr const char* MSG_NO_DEVICE = "No device found!";
inline constexpr const char* MSG_OPEN_ERROR = "Open device error!";
inline constexpr const char* MSG_WRITE_REQUEST_ERROR = "Write request error!";
inline constexpr const char* MSG_SEND_PACKET_ERROR = "Send packet error!";
inline constexpr const char* MSG_CHECKSUM_ERROR = "Checksum error!";
inline constexpr const char* MSG_UPDATE_FAILED = "Update failed!";
inline constexpr const char* MSG_UPDATE_OK =
    "Update successful! Please power cycle your Pyrlen to complete the update process.";
// Instead of MSG_UPDATE_OK when the controller accepted an image but a packet
// had been sent again after getting no answer at all: the controller may have
// taken that packet twice, and its verdict then checks a wrong image. The two
// numbers are the packet and the packet count.
inline constexpr const char* MSG_UPDATE_UNCONFIRMED_FORMAT =
    "Update could not be confirmed! The controller accepted the image, but packet %u of %u got no answer "
    "in time and was sent again, so the controller may hold that packet twice. Please run the update again, "
    "and power cycle your Pyrlen only after an update that ends with \"Update successful!\".";

// MSG_UPDATE_UNCONFIRMED_FORMAT filled in, into text; UNCONFIRMED_MESSAGE_SIZE
// bytes hold it with any packet numbers.
inline constexpr std::size_t UNCONFIRMED_MESSAGE_SIZE = 400;
void FormatUnconfirmedMessage(char* text, std::size_t size, std::uint32_t packet, std::uint32_t packets);

// How an Update command ended; the command line maps these to exit codes.
// Unconfirmed: the controller accepted the image, but after a packet was sent
// again following silence, so the image it checked may not be the one sent.
// Interrupted: a stop was requested; the transfer ended after the packet in
// flight and the ports are closed.
enum class UpdateOutcome { Success, NoImage, NoDevice, OpenError, Failed, Unconfirmed, Interrupted };

// The transfer: write request, packets with retries and progress, verdict.
// 1 when the controller reported a matching image; 0 after showing the reason.
// trans.m_nResentPacket tells afterwards whether a packet was sent again after
// an attempt without any answer.
int DoUpdateTransfer(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length);

// The transfer step of the command, 1 on success: DoUpdateTransfer, or a
// caller's own member that drives it (the dialog's DoUpdate).
using UpdateTransfer = std::function<int(const unsigned char* image, std::int32_t length)>;

// The whole Update command: find, open, transfer, close, and the outcome
// messages in their order.
UpdateOutcome RunUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image,
                               std::int32_t length);
UpdateOutcome RunUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length,
                               const UpdateTransfer& transfer);
