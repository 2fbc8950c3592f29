// The test host's user interface on the virtual desktop: the session bar and the chat window of the
// desktop platform, used as the service uses them. The bar starts once, with the interface; every
// user notice is also printed as "[melding] <text>".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/ui.h"
#include "internal/agent/winplat/platform.h"
#include "internal/agent/writer.h"

namespace agent_host {

class DeskUI final : public agent::UI, public agent::ChatUI, public agent::FileNotifier {
 public:
  // desk must outlive the interface.
  DeskUI(winplat::Platform& desk, std::shared_ptr<agent::Writer> out);

  void CheckCode(std::string_view) override {}
  agent::Receiver<agent::Signal> EndRequests() override { return desk_.EndRequests(); }
  void SessionEnded(std::string_view reason) override {
    desk_.SetClipShared(false);
    desk_.SessionEnded(reason);
  }
  // The bar with "name van organisation".
  void SessionStarted(std::string_view operatorName, std::string_view organisation) override;
  void Status(std::string_view) override {}

  agent::Receiver<std::string> ChatInput() override { return desk_.ChatInput(); }
  bool ChatReady() override { return started_; }
  void ChatShow(std::string_view text) override { desk_.ChatShow(text); }
  void ChatStart(std::string_view operatorLabel) override { desk_.ChatStart(operatorLabel); }
  void ChatStop() override { desk_.ChatStop(); }

  void FileNote(std::string_view text) override;

 private:
  winplat::Platform& desk_;
  std::shared_ptr<agent::Writer> out_;
  bool started_ = false;
};

}  // namespace agent_host
