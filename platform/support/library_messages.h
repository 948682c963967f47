// libavcodec's messages: the library has one log callback for the whole
// process, so the layer sets it once, here, for the video and the sound
// decoders alike.
#pragma once

namespace support {

// Sends libavcodec's warnings and errors to debug channels instead of
// standard error, where the headless host shows its message boxes: a sound
// decoder's to the audio compression manager's channel, every other to the
// video compression manager's. Safe to call from any thread, any number of times; the first
// call sets the callback.
void RouteLibraryMessages();

}  // namespace support
