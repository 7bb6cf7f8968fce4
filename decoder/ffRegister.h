// The accepted set, as the decoder front end consults it when it opens an input (private to decoder/).
#pragma once

#include "ffDecoder.h"

// True when registration has made this input format known.
bool ffRegister_IsKnownInputFormat(const AVInputFormat *fmt);
// The first decoder made known for the codec, or null: FFmpeg's other decoders are never used.
const AVCodec *ffRegister_FindDecoder(enum AVCodecID id);
// The decoders made known, as FFmpeg's "codec_whitelist" option wants them, or null when none.
const char *ffRegister_CodecWhitelist(void);
// The protocols made known, as FFmpeg's "protocol_whitelist" option wants them ("file"), or null when none.
const char *ffRegister_ProtocolWhitelist(void);
