// qadmin's names for the descriptor text forms the commands share (tools/descriptor_text.h).
#pragma once

#include "tools/descriptor_text.h"

namespace qadmin {

using tools::DescriptorText;
using tools::HexText;
using tools::ParseDescriptor;
using tools::SidText;

}  // namespace qadmin
