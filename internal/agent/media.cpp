#include "internal/agent/media.h"
