#include "internal/host/ipc/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ipc {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Expects the payload to be accepted (want empty), refused with exactly want, or, for want "*",
// refused by the strict decoder.
template <class Parse>
void Expect(Parse parse, const std::string& json, const std::string& want) {
  SCOPED_TRACE(json);
  auto r = parse(Bytes(json));
  if (want.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  } else if (want == "*") {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("ongeldige JSON") || r.error().Text().starts_with("verwacht een"))
        << r.error().Text();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), want);
  }
}

std::string Monitors(int n, int firstIndex = 0) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"i":{},"w":1920,"h":1080,"primary":false}})", firstIndex + i);
  }
  return out + "]";
}

TEST(ParseStatus, Rules) {
  const std::string s64(64, 'd'), s200(200, 'n'), tok128(128, 'T');
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "*"},
      {R"({"desktop":"Default","extra":1})", "*"},
      {R"({"desktop":"Default","frames":-1.5})", "*"},
      {R"({"desktop":"Default","session":4294967296})", "*"},
      {R"({"desktop":"Default","method":"DXGI","w":1920,"h":1080,"frames":3,"errors":0,"session":1})", ""},
      // lengths
      {fmt::format(R"({{"desktop":"{}","note":"{}","method":"12345678"}})", s64, s200), ""},
      {fmt::format(R"({{"desktop":"{}d"}})", s64), "tekstveld te lang"},
      {R"({"method":"123456789"})", "tekstveld te lang"},
      {fmt::format(R"({{"note":"{}n"}})", s200), "tekstveld te lang"},
      // ranges, and the first failing rule wins
      {R"({"w":32768,"h":0})", ""},
      {R"({"w":-1})", "waarde buiten bereik"},
      {R"({"h":32769})", "waarde buiten bereik"},
      {R"({"frames":-1})", "waarde buiten bereik"},
      {R"({"errors":-1})", "waarde buiten bereik"},
      {fmt::format(R"({{"desktop":"{}d","w":-1}})", s64), "tekstveld te lang"},
      // screens
      {fmt::format(R"({{"monitors":{}}})", Monitors(16)), ""},
      {fmt::format(R"({{"monitors":{}}})", Monitors(17)), "te veel schermen"},
      {fmt::format(R"({{"monitors":{}}})", Monitors(1, 16)), "scherm buiten bereik"},
      {R"({"monitors":[{"i":0,"w":0,"h":1,"primary":true}]})", "scherm buiten bereik"},
      {R"({"monitors":[{"i":0,"w":1,"h":32769,"primary":true}]})", "scherm buiten bereik"},
      // token and consent
      {fmt::format(R"({{"token":"{}"}})", tok128), ""},
      {fmt::format(R"({{"token":"{}T"}})", tok128), "ongeldig token"},
      {R"({"token":"a b"})", "ongeldig token"},
      {R"({"token":"a.b_c-D9"})", ""},
      {R"({"consent":"allowed"})", ""},
      {R"({"consent":"ja"})", "onbekende uitkomst van de toestemming"},
      // reserved flags
      {R"({"portal_failed":true,"end":true})", ""},
      {R"({"portal_failed":true})", "portal_failed hoort alleen bij end, zonder token en consent"},
      {R"({"portal_failed":true,"end":true,"consent":"failed"})",
       "portal_failed hoort alleen bij end, zonder token en consent"},
      {R"({"seen":true})", ""},
      {R"({"seen":true,"bar_error":true})", "seen hoort alleen, zonder end, token, consent of portal_failed"},
      {R"({"seen":true,"token":"x"})", "seen hoort alleen, zonder end, token, consent of portal_failed"},
      // chat
      {R"({"chat":"hallo\ndaar","note":"n","frames":2})", ""},
      {R"({"chat":"hallo","end":true})", "chat ongeldig, of niet alleen"},
      {R"({"chat":"hallo\r"})", "chat ongeldig, of niet alleen"},
      {R"({"chat":" hallo"})", "chat ongeldig, of niet alleen"},
      {fmt::format(R"({{"chat":"{}"}})", std::string(8193, 'a')), "chat ongeldig, of niet alleen"},
      // unblocked
      {R"({"unblocked":true,"note":"invoer vrij"})", ""},
      {R"({"unblocked":true,"chat":"hoi"})", "unblocked hoort alleen"},
      {R"({"unblocked":true,"end":true})", "unblocked hoort alleen"},
      // ok
      {R"({"ok":"block_on"})", ""},
      {R"({"ok":"priv_on","note":"scherm afgeschermd"})", ""},
      {R"({"ok":"block_off"})", "ok onbekend, of niet alleen"},
      {R"({"ok":"block_on","unblocked":true})", "ok onbekend, of niet alleen"},
      {R"({"ok":"priv_on","end":true})", "ok onbekend, of niet alleen"},
      {R"({"ok":"block_on","n":4294967295})", ""},
      {R"({"n":7,"frames":1})", "n hoort alleen bij ok"},
      // the injection counters of the report
      {R"({"input":{"sent":12,"failed":2,"err":87,"w":1048576,"h":1080},"frames":1})", ""},
      {R"({"input":{"sent":-1,"failed":0,"err":0,"w":1,"h":1}})", "invoertellers buiten bereik"},
      {R"({"input":{"sent":1,"failed":2,"err":0,"w":1,"h":1}})", "invoertellers buiten bereik"},
      {R"({"input":{"sent":1,"failed":0,"err":0,"w":1048577,"h":1}})", "invoertellers buiten bereik"},
      {R"({"input":{"sent":1,"failed":0,"err":0,"w":1,"h":-1}})", "invoertellers buiten bereik"},
      // end, bar_error and note combine with the report
      {R"({"desktop":"Winlogon","end":true,"bar_error":true,"note":"sessiebalk: weg","frames":1})", ""},
  };
  for (const auto& c : cases) Expect(ParseStatus, c.json, c.want);
}

TEST(ParseCommand, Ranges) {
  auto units = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += i ? ",65" : "65";
    return out + "]";
  };
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"op":"mb","b":"l","d":true})", ""},
      {R"({"op":"mb","b":"x"})", R"(opdracht "mb": b buiten bereik)"},
      {R"({"op":"mb","b":"lr"})", R"(opdracht "mb": b buiten bereik)"},
      {R"({"op":"mb"})", R"(opdracht "mb": b buiten bereik)"},
      {R"({"op":"mm","x":65535,"y":0})", ""},
      {R"({"op":"mm","x":65536,"y":0})", R"(opdracht "mm": x of y buiten bereik)"},
      {R"({"op":"mm","x":0,"y":-1})", R"(opdracht "mm": x of y buiten bereik)"},
      {R"({"op":"mw","dx":-1200,"dy":1200})", ""},
      {R"({"op":"mw","dy":1201})", R"(opdracht "mw": dx of dy buiten bereik)"},
      {R"({"op":"key","sc":511,"ext":true,"d":true})", ""},
      {R"({"op":"key","sc":0})", R"(opdracht "key": sc buiten bereik)"},
      {R"({"op":"key","sc":512})", R"(opdracht "key": sc buiten bereik)"},
      {R"({"op":"mon","mon":16})", ""},
      {R"({"op":"mon","mon":17})", R"(opdracht "mon": mon buiten bereik)"},
      {fmt::format(R"({{"op":"txt","u":{}}})", units(128)), ""},
      {fmt::format(R"({{"op":"txt","u":{}}})", units(129)), R"(opdracht "txt": u buiten bereik)"},
      {R"({"op":"txt","u":[]})", R"(opdracht "txt": u buiten bereik)"},
      {R"({"op":"bar_show","text":"Jan Jansen, ZEPHORIN"})", ""},
      {R"({"op":"bar_show","text":""})", R"(opdracht "bar_show": text buiten bereik)"},
      {R"({"op":"bar_note","text":"a\tb"})", R"(opdracht "bar_note": text buiten bereik)"},
      {fmt::format(R"({{"op":"chat_start","text":"{}"}})", std::string(301, 'a')),
       R"(opdracht "chat_start": text buiten bereik)"},
      {R"({"op":"chat_show","text":"regel 1\nregel 2"})", ""},
      {R"({"op":"chat_show","text":""})", R"(opdracht "chat_show": text buiten bereik)"},
      {R"({"op":"chat_show","text":"a\r\nb"})", R"(opdracht "chat_show": text buiten bereik)"},
      {R"({"op":"draw_pt","x":65535,"y":1,"c":3})", ""},
      {R"({"op":"draw_pt","x":65536,"y":1})", R"(opdracht "draw_pt": x, y of c buiten bereik)"},
      {R"({"op":"draw_pt","c":4})", R"(opdracht "draw_pt": x, y of c buiten bereik)"},
      {R"({"op":"draw_line","pts":[1,2,3,4],"c":1})", ""},
      {R"({"op":"draw_line","pts":[1,2,3]})", R"(opdracht "draw_line": pts of c buiten bereik)"},
      {R"({"op":"draw_line"})", R"(opdracht "draw_line": pts of c buiten bereik)"},
      {R"({"op":"video_start","mon":16,"fps":60,"kbps":20000})", ""},
      {R"({"op":"video_set","mon":0,"fps":0,"kbps":2000})", R"(opdracht "video_set": fps of kbps buiten bereik)"},
      {R"({"op":"video_set","mon":17,"fps":0,"kbps":199})", R"(opdracht "video_set": mon buiten bereik)"},
      {R"({"op":"video_set","mon":0,"fps":30,"kbps":199})", R"(opdracht "video_set": fps of kbps buiten bereik)"},
      {R"({"op":"portal","text":"abc.DEF_1-2"})", ""},
      {R"({"op":"portal","text":"a b"})", R"(opdracht "portal": text buiten bereik)"},
      {fmt::format(R"({{"op":"portal","text":"{}"}})", std::string(129, 'a')), R"(opdracht "portal": text buiten bereik)"},
      {fmt::format(R"({{"op":"melding","text":"{}"}})", std::string(500, 'a')), ""},
      {fmt::format(R"({{"op":"melding","text":"{}"}})", std::string(501, 'a')), R"(opdracht "melding": text buiten bereik)"},
      {R"({"op":"consent","text":"Mag Jan meekijken?"})", ""},
  };
  for (const auto& c : cases) Expect(ParseCommand, c.json, c.want);
}

TEST(ParseCommand, MembersThatDoNotBelong) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"op":"mb","b":"l","x":5})", R"(opdracht "mb" heeft velden die er niet bij horen)"},
      {R"({"op":"mb","b":"l","x":0})", ""},  // an empty value counts as absent
      {R"({"op":"draw_pt","x":1,"y":1,"pts":[]})", R"(opdracht "draw_pt" heeft velden die er niet bij horen)"},
      {R"({"op":"draw_clear","pts":null})", ""},
      {R"({"op":"key","sc":30,"u":[]})", R"(opdracht "key" heeft velden die er niet bij horen)"},
      {R"({"op":"sas","text":"x"})", R"(opdracht "sas" heeft velden die er niet bij horen)"},
      {R"({"op":"sas","text":"","d":false,"mon":0})", ""},
      {R"({"op":"video_key","mon":1})", R"(opdracht "video_key" heeft velden die er niet bij horen)"},
      {R"({"op":"mm","x":1,"y":2,"d":true})", R"(opdracht "mm" heeft velden die er niet bij horen)"},
      {R"({"op":"bar_show","text":"Jan","c":1})", R"(opdracht "bar_show" heeft velden die er niet bij horen)"},
      {R"({"op":"bar_hide"})", ""},
      {R"({"op":"block_on","n":3})", ""},  // a switch-on's number, which the helper's ok names
      {R"({"op":"priv_on","n":4294967295})", ""},
      {R"({"op":"block_off","n":3})", R"(opdracht "block_off" heeft velden die er niet bij horen)"},
      // unknown operations
      {R"({"op":""})", R"(onbekende opdracht "")"},
      {R"({})", R"(onbekende opdracht "")"},
      {R"({"op":"MB","b":"l"})", R"(onbekende opdracht "MB")"},
      {R"({"op":"stop\n"})", R"(onbekende opdracht "stop\n")"},
      // the strict decoder comes first
      {R"({"op":"bar_show","text":"Jan","extra":1})", "*"},
      {R"({"op":"mb","op":"mb","b":"l"})", "dubbele sleutel \"op\""},
      {R"({"op":"key","sc":65536})", "*"},
  };
  for (const auto& c : cases) Expect(ParseCommand, c.json, c.want);
}

class BufWriter final : public Writer {
 public:
  base::Status Write(std::span<const uint8_t> d) override {
    out.assign(d.begin(), d.end());
    return {};
  }
  std::vector<uint8_t> out;
};

TEST(Records, WrittenCompactlyAndReadBack) {
  BufWriter w;
  Command c;
  c.Op = "txt";
  c.U = std::vector<uint16_t>{0x48, 0xD83D, 0xDE00};
  ASSERT_TRUE(WriteJSON(w, Type::Command, c));
  EXPECT_EQ(std::string(w.out.begin() + kHeaderSize, w.out.end()), R"({"op":"txt","u":[72,55357,56832]})");
  EXPECT_EQ(w.out[4], 2);
  auto back = ParseCommand(std::span(w.out).subspan(kHeaderSize));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);

  Status s;
  s.Note = "<b>";
  ASSERT_TRUE(WriteJSON(w, Type::Status, s));
  EXPECT_EQ(std::string(w.out.begin() + kHeaderSize, w.out.end()),
            R"({"desktop":"","frames":0,"errors":0,"note":"\u003cb\u003e","session":0})");
  auto sb = ParseStatus(std::span(w.out).subspan(kHeaderSize));
  ASSERT_TRUE(sb);
  EXPECT_EQ(*sb, s);
}

}  // namespace
}  // namespace ipc
