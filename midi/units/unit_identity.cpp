#include "midi/units/unit_identity.h"

#include <alsa/asoundlib.h>

#include <cctype>
#include <fstream>
#include <system_error>

namespace pyrlen::midi {

namespace {

namespace fs = std::filesystem;

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A USB device's own folder (not one of its interfaces, "1-1:1.0"): its name
// is the socket's path, and it holds busnum and devpath.
bool IsUsbDevice(const fs::path& dir) {
  const std::string name = dir.filename().string();
  std::error_code ec;
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && name.find(':') == std::string::npos &&
         fs::exists(dir / "busnum", ec) && fs::exists(dir / "devpath", ec);
}

}  // namespace

std::optional<UnitIdentity> UsbUnitOfCard(int card, const fs::path& sys) {
  if (card < 0) return std::nullopt;
  std::error_code ec;
  // The card's device: for a USB-MIDI device one of its interfaces, whose
  // parent is the device itself.
  fs::path dir = fs::canonical(sys / "class" / "sound" / ("card" + std::to_string(card)) / "device", ec);
  if (ec) return std::nullopt;
  for (int up = 0; up < 3 && !dir.empty() && dir != dir.root_path(); ++up, dir = dir.parent_path()) {
    if (IsUsbDevice(dir)) return UnitIdentity{dir.filename().string(), FirstLine(dir / "serial")};
  }
  return std::nullopt;
}

int SequencerClientOf(std::string_view rtmidi_name) {
  // The address is the last word: "c:p".
  const std::size_t space = rtmidi_name.rfind(' ');
  const std::string_view address = rtmidi_name.substr(space == std::string_view::npos ? 0 : space + 1);
  const std::size_t colon = address.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 >= address.size()) return -1;
  int client = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return -1;
    client = client * 10 + (address[i] - '0');
    if (client > 65535) return -1;
  }
  for (std::size_t i = colon + 1; i < address.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(address[i]))) return -1;
  return client;
}

struct SequencerCards::Handle {
  snd_seq_t* seq = nullptr;
  snd_seq_client_info_t* info = nullptr;
  ~Handle() {
    if (info != nullptr) snd_seq_client_info_free(info);
    if (seq != nullptr) snd_seq_close(seq);
  }
};

SequencerCards::SequencerCards() = default;
SequencerCards::~SequencerCards() = default;

int SequencerCards::CardOf(int client) {
  if (client < 0) return -1;
  if (!tried_) {
    tried_ = true;
    auto handle = std::make_unique<Handle>();
    if (snd_seq_open(&handle->seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) == 0 &&
        snd_seq_client_info_malloc(&handle->info) == 0)
      handle_ = std::move(handle);
  }
  if (!handle_ || snd_seq_get_any_client_info(handle_->seq, client, handle_->info) < 0) return -1;
  return snd_seq_client_info_get_card(handle_->info);
}

}  // namespace pyrlen::midi
