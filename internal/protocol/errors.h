// Error values shared by several modules, which callers test for with base::Is.
#pragma once

#include "internal/base/error.h"

namespace protocol {

extern const base::Error ErrTooLarge;        // "te groot"
extern const base::Error ErrInvalidContent;  // "ongeldige inhoud"

}  // namespace protocol
