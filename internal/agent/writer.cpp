/*
 * Provides one shared writer that silently drops all text.
 */
#include "internal/agent/writer.h"

namespace agent {
namespace {

class discardWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

std::shared_ptr<Writer> DiscardWriter() {
  // Built on first call; every caller gets this same instance.
  static const auto w = std::make_shared<discardWriter>();
  return w;
}

}  // namespace agent
