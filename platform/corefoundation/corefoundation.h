// The CoreFoundation subset in one include: types, reference counting,
// strings and UUIDs.
#pragma once

#include "platform/corefoundation/cf_base.h"
#include "platform/corefoundation/cf_string.h"
#include "platform/corefoundation/cf_uuid.h"
