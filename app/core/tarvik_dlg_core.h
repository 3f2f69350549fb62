// CTarvikDlgCore: what the updater dialog's "Browse" and "Update" do, written
// once and free of any window toolkit. It owns the firmware image and the
// connection to the controller, as the dialog does, and reaches the window
// only through its face (app/core/dlg_face.h).
#pragma once

#include <cstdint>
#include <string>

#include "app/core/dialog_next.h"
#include "app/core/dlg_face.h"
#include "app/core/last_stop_log.h"
#include "app/core/stop_source.h"
#include "protocol/firmware_file.h"
#include "protocol/midi_trans.h"
#include "protocol/update_procedure.h"

class CTarvikDlgCore final : private CImageLoadView {
 public:
  explicit CTarvikDlgCore(CDlgFace& face);
  // The image goes first, then the connection.
  ~CTarvikDlgCore() override;
  CTarvikDlgCore(const CTarvikDlgCore&) = delete;
  CTarvikDlgCore& operator=(const CTarvikDlgCore&) = delete;

  // "Browse": the file-open dialog, then LoadFirmware with the file chosen.
  void OnBnClickedBrowse();
  // Reads the file at path (a full path; a name typed without an extension
  // gets ".bin") into the image and shows its path. What goes wrong is told
  // in a box; the image is then as protocol/firmware_file.h says.
  void LoadFirmware(const std::string& path);
  // A file named on the command line or dropped on the window, loaded as if
  // chosen with "Browse": by its full path, as the file dialog gives it
  // (FullPath). False, and nothing loaded, while "Update" runs.
  bool LoadChosenElsewhere(const std::string& path);

  // "Update": the whole command with the dialog busy, the progress bar driven
  // by the transfer and the outcome in boxes. An update that a stop request
  // ended shows no box; one line (CDlgFace::LeaveLine) says where it stopped.
  // What the dialog does next comes with the report.
  CUpdateDone OnBnClickedUpdate();
  // True while "Update" runs: the dialog then refuses to end.
  bool IsBusy() const { return m_bBusy; }

  // The session is ending and the process may be ended as soon as the caller
  // returns (Windows' WM_ENDSESSION, which the update's waits dispatch while
  // it runs). During an update the packet in flight is finished, the ports
  // are closed and the line on where the update stopped is written here,
  // before returning, since the update cannot go on afterwards. In any case
  // a stop is requested, so no box is shown any more.
  void EndForSessionFromWithin();
  // Where a face asks for a stop it learns of itself (a signal, the session's
  // end, a lost display).
  const CStopSource& StopSource() const { return m_stop; }

  // Where the line on a stopped update is also kept for the next start
  // (app/core/last_stop_log.h); none by default. Not owned.
  void SetLastStopLog(CLastStopLog* log) { m_pLastStopLog = log; }
  // Once the dialog is up: an update that stopped after it had changed the
  // controller, in a box, once; the entry goes after the box.
  void ShowLastStop();

  // The image held, for the tests.
  const unsigned char* Image() const { return m_pImage.get(); }
  std::int32_t ImageLength() const { return m_nImageLen; }

 private:
  class CFaceUpdateView;

  // CImageLoadView
  void SetPathText(const std::string& path) override;
  void ShowMessage(const std::string& text) override;

  // Every box of the handlers goes through here: none once the program has
  // been asked to end (m_stop), since nobody would dismiss it and it
  // would keep the program from ending.
  void ShowBox(const std::string& text);
  // The line on where an update stopped, for whoever looks after the program,
  // and for the next start when the controller was changed.
  void LeaveStopLine(const CUpdateReport& report, const std::string& line);

  CDlgFace& m_face;
  ImageBuffer m_pImage;
  std::int32_t m_nImageLen = 0;
  CMidiTrans m_trans;
  CStopSource m_stop;
  bool m_bBusy = false;
  // The running update was ended from within for the session's end: its
  // line is written and the face is no longer busy.
  bool m_bEndedFromWithin = false;
  CLastStopLog* m_pLastStopLog = nullptr;
};

// "pyrlen-updater: update interrupted (SIGTERM) at packet 3 of 10 ..." for an
// update that a stop request ended.
std::string StopLine(const CUpdateReport& report);
