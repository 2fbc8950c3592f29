/*
 * Defines the two shared sentinel error values declared in the matching header.
 */
#include "internal/protocol/errors.h"

namespace protocol {

const base::Error ErrTooLarge = base::Error::Sentinel("te groot");
const base::Error ErrInvalidContent = base::Error::Sentinel("ongeldige inhoud");

}  // namespace protocol
