// What each program's --version prints after its name and version: the
// licence, which LICENSE beside the programs (or in the source) holds.
#pragma once

#define KOV_LICENCE_LINE "Copyright (c) 2026 The kov authors. MIT licence (see LICENSE)."
