/*
 * Returns a version string fixed at compile time through OXEL_VERSION.
 */
#include "base/version.h"

#ifndef OXEL_VERSION
#define OXEL_VERSION "devel"
#endif

namespace oxel {

std::string_view oxelVersion() {
  return OXEL_VERSION;
}

}  // namespace oxel
