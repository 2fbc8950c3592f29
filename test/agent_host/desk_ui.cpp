/*
 * DeskUI starts the desktop's session bar when it is built and writes a failure out instead of
 * throwing. It then shows the operator and organisation on the bar, and sends each file note both
 * to the writer and to the desktop.
 */
#include "test/agent_host/desk_ui.h"

#include <fmt/format.h>

namespace agent_host {

DeskUI::DeskUI(winplat::Platform& desk, std::shared_ptr<agent::Writer> out) : desk_(desk), out_(std::move(out)) {
  auto st = desk_.StartBarUI();
  started_ = st.has_value();
  if (!st) out_->Write(fmt::format("sessiebalk: {}\n", st.error().Text()));
}

void DeskUI::SessionStarted(std::string_view operatorName, std::string_view organisation) {
  desk_.ShowBar(fmt::format("{} van {}", operatorName, organisation));
}

void DeskUI::FileNote(std::string_view text) {
  out_->Write(fmt::format("[melding] {}\n", text));
  desk_.FileNote(text);
}

}  // namespace agent_host
