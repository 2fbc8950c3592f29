#include "internal/host/ipc/records.h"

#include <string_view>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/protocol/checks.h"

namespace ipc {

namespace {

// The input mapping rectangle spans at most every screen of the virtual desktop.
constexpr int64_t kMaxInputSide = int64_t{1} << 20;

std::string_view AsText(std::span<const uint8_t> p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// 1 to max characters, each an ASCII letter, a digit, ".", "_" or "-".
bool TokenText(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ChatLine(std::string_view s) { return s.size() <= 8192 && protocol::CleanChatText(s) == s; }

base::Status StatusRules(const Status& s) {
  if (s.Desktop.size() > 64 || s.Method.size() > 8 || s.Note.size() > 200) return base::Fail("tekstveld te lang");
  if (s.W < 0 || s.W > 32768 || s.H < 0 || s.H > 32768 || s.Frames < 0 || s.Errors < 0) {
    return base::Fail("waarde buiten bereik");
  }
  if (s.Input && (s.Input->Sent < 0 || s.Input->Failed < 0 || s.Input->Failed > s.Input->Sent || s.Input->W < 0 ||
                  s.Input->W > kMaxInputSide || s.Input->H < 0 || s.Input->H > kMaxInputSide)) {
    return base::Fail("invoertellers buiten bereik");
  }
  if (s.Monitors.size() > 16) return base::Fail("te veel schermen");
  if (!s.Token.empty() && !TokenText(s.Token, 128)) return base::Fail("ongeldig token");
  if (!s.Consent.empty() && s.Consent != "allowed" && s.Consent != "denied" && s.Consent != "failed") {
    return base::Fail("onbekende uitkomst van de toestemming");
  }
  if (s.PortalFailed && (!s.End || !s.Token.empty() || !s.Consent.empty())) {
    return base::Fail("portal_failed hoort alleen bij end, zonder token en consent");
  }
  if (s.Seen && (s.End || s.PortalFailed || s.BarError || !s.Token.empty() || !s.Consent.empty())) {
    return base::Fail("seen hoort alleen, zonder end, token, consent of portal_failed");
  }
  if (!s.Chat.empty() && (!ChatLine(s.Chat) || s.End || s.BarError || s.Seen || s.PortalFailed ||
                          !s.Token.empty() || !s.Consent.empty())) {
    return base::Fail("chat ongeldig, of niet alleen");
  }
  if (s.Unblocked && (s.End || s.BarError || s.Seen || s.PortalFailed || !s.Token.empty() || !s.Consent.empty() ||
                      !s.Chat.empty())) {
    return base::Fail("unblocked hoort alleen");
  }
  if (!s.Ok.empty() && ((s.Ok != "block_on" && s.Ok != "priv_on") || s.End || s.BarError || s.Seen ||
                        s.PortalFailed || !s.Token.empty() || !s.Consent.empty() || !s.Chat.empty() || s.Unblocked)) {
    return base::Fail("ok onbekend, of niet alleen");
  }
  if (s.N != 0 && s.Ok.empty()) return base::Fail("n hoort alleen bij ok");
  for (const auto& m : s.Monitors) {
    if (m.i < 0 || m.i > 15 || m.w < 1 || m.w > 32768 || m.h < 1 || m.h > 32768) {
      return base::Fail("scherm buiten bereik");
    }
  }
  return {};
}

// The members an operation uses, and their check. check returns the error name of the first value
// out of range, or nullptr.
struct OpRule {
  std::string_view op;
  void (*keep)(const Command& from, Command& to);
  const char* (*check)(const Command& c);
};

const char* None(const Command&) { return nullptr; }
void KeepNone(const Command&, Command&) {}
void KeepText(const Command& f, Command& t) { t.Text = f.Text; }
void KeepN(const Command& f, Command& t) { t.N = f.N; }
const char* Printable300(const Command& c) { return protocol::PrintableText(c.Text, 300) ? nullptr : "text"; }

bool In(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

void KeepVideo(const Command& f, Command& t) {
  t.Mon = f.Mon;
  t.FPS = f.FPS;
  t.Kbps = f.Kbps;
}
const char* CheckVideo(const Command& c) {
  if (!In(c.Mon, 0, 16)) return "mon";
  if (!In(c.FPS, 1, 60) || !In(c.Kbps, 200, 20000)) return "fps of kbps";
  return nullptr;
}

constexpr OpRule kRules[] = {
    {"mb", [](const Command& f, Command& t) { t.B = f.B, t.D = f.D; },
     [](const Command& c) -> const char* { return c.B == "l" || c.B == "r" || c.B == "m" ? nullptr : "b"; }},
    {"mm", [](const Command& f, Command& t) { t.X = f.X, t.Y = f.Y; },
     [](const Command& c) -> const char* { return In(c.X, 0, 65535) && In(c.Y, 0, 65535) ? nullptr : "x of y"; }},
    {"mw", [](const Command& f, Command& t) { t.DX = f.DX, t.DY = f.DY; },
     [](const Command& c) -> const char* {
       return In(c.DX, -1200, 1200) && In(c.DY, -1200, 1200) ? nullptr : "dx of dy";
     }},
    {"key", [](const Command& f, Command& t) { t.SC = f.SC, t.Ext = f.Ext, t.D = f.D; },
     [](const Command& c) -> const char* { return In(c.SC, 1, 511) ? nullptr : "sc"; }},
    {"mon", [](const Command& f, Command& t) { t.Mon = f.Mon; },
     [](const Command& c) -> const char* { return In(c.Mon, 0, 16) ? nullptr : "mon"; }},
    {"txt", [](const Command& f, Command& t) { t.U = f.U; },
     [](const Command& c) -> const char* { return c.U && In(int64_t(c.U->size()), 1, 128) ? nullptr : "u"; }},
    {"sas", KeepNone, None},
    {"beweeg", KeepNone, None},
    {"clip_on", KeepNone, None},
    {"clip_off", KeepNone, None},
    {"priv_on", KeepN, None},
    {"priv_off", KeepNone, None},
    {"block_on", KeepN, None},
    {"block_off", KeepNone, None},
    {"bar_show", KeepText, Printable300},
    {"bar_hide", KeepNone, None},
    {"bar_note", KeepText, Printable300},
    {"chat_start", KeepText, Printable300},
    {"chat_show", KeepText,
     [](const Command& c) -> const char* { return !c.Text.empty() && ChatLine(c.Text) ? nullptr : "text"; }},
    {"chat_stop", KeepNone, None},
    {"draw_pt", [](const Command& f, Command& t) { t.X = f.X, t.Y = f.Y, t.C = f.C; },
     [](const Command& c) -> const char* {
       protocol::DrawMsg m;
       m.k = "pt";
       m.x = c.X;
       m.y = c.Y;
       m.c = c.C;
       return m.Valid() ? nullptr : "x, y of c";
     }},
    {"draw_line", [](const Command& f, Command& t) { t.Pts = f.Pts, t.C = f.C; },
     [](const Command& c) -> const char* {
       protocol::DrawMsg m;
       m.k = "line";
       m.pts = c.Pts;
       m.c = c.C;
       return m.Valid() ? nullptr : "pts of c";
     }},
    {"draw_clear", KeepNone, None},
    {"video_start", KeepVideo, CheckVideo},
    {"video_set", KeepVideo, CheckVideo},
    {"video_key", KeepNone, None},
    {"video_stop", KeepNone, None},
    {"portal", KeepText, [](const Command& c) -> const char* { return TokenText(c.Text, 128) ? nullptr : "text"; }},
    {"consent", KeepText, Printable300},
    {"melding", KeepText,
     [](const Command& c) -> const char* { return protocol::PrintableText(c.Text, 500) ? nullptr : "text"; }},
};

}  // namespace

base::Result<Status> ParseStatus(std::span<const uint8_t> payload) {
  Status s;
  if (auto st = protocol::DecodeStrict(AsText(payload), s); !st) return std::unexpected(st.error());
  if (auto st = StatusRules(s); !st) return std::unexpected(st.error());
  return s;
}

base::Status CheckCommand(const Command& c) {
  const OpRule* rule = nullptr;
  for (const auto& r : kRules) {
    if (r.op == c.Op) rule = &r;
  }
  if (rule == nullptr) return base::Fail(fmt::format("onbekende opdracht {}", base::Quote(c.Op)));
  if (const char* name = rule->check(c)) {
    return base::Fail(fmt::format("opdracht {}: {} buiten bereik", base::Quote(c.Op), name));
  }
  // Every member the operation does not use must be absent or empty; a list counts once given.
  Command only;
  only.Op = c.Op;
  rule->keep(c, only);
  if (!(only == c)) return base::Fail(fmt::format("opdracht {} heeft velden die er niet bij horen", base::Quote(c.Op)));
  return {};
}

base::Result<Command> ParseCommand(std::span<const uint8_t> payload) {
  Command c;
  if (auto st = protocol::DecodeStrict(AsText(payload), c); !st) return std::unexpected(st.error());
  if (auto st = CheckCommand(c); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace ipc
