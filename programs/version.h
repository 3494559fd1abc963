// The licence line: kovtool's --version prints it after the versions, and
// each Windows program's version resource carries it (Explorer's
// Properties). kov and batch_launcher take no options of their own: every
// argument of theirs is a file name. LICENSE (beside the programs, or in the
// source) holds the licence.
#pragma once

#define KOV_LICENCE_LINE "Copyright (c) 2026 The kov authors. MIT licence (see LICENSE)."
