// Everything the installer needs from package handling: unpacking, the
// package root and manifest, the permission tiers and the signature check.
#pragma once

#include "package/archive.h"
#include "package/manifest.h"
#include "package/permissions.h"
#include "package/verify.h"
