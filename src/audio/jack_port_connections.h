// The JACK connections of the program's own ports, kept across each stop and start of its stream.
// PortAudio's JACK host takes every port of a stream off all its connections when the stream stops, and
// connects the ports to the device's ports when it starts: without this, every paused edit and every
// reopen of the stream would undo the performer's patch (a click into the inputs, the outputs into a
// recorder) and put the system ports back. Called by the PortAudio stream on the stream's helper
// threads (audio_stream.cpp), under the server's stream mutex; never from the device callback.
#pragma once

#include <chrono>
#include <string>

// The PortAudio devices a stream was opened on (empty for a direction it does not use).
struct JackStreamDevices {
    std::string input;
    std::string output;
};

// Notes the connections of every port of the program's JACK client, named `client`, on the stream's
// devices. Called while the stream still runs, before it stops; when the server cannot be asked, the
// last note stands.
void RememberJackPortConnections(const std::string& client, const JackStreamDevices& devices);

// Gives a newly opened stream's ports of `client` the names the first stream's ports had ("in_0",
// "in_1", "out_0", ...): PortAudio numbers the ports of each stream it opens on from those of the
// streams before it, and a patchbay, a session manager or a script that connects by name would no
// longer find the ports after a reopen. Called before the stream's first start.
void KeepJackPortNames(const std::string& client);

// Called once a stream has started: each port of `client` gets exactly the connections of the noted port
// in its place among the ports of its direction (the place, not the name, as a port KeepJackPortNames
// could not rename keeps PortAudio's number). A
// direction whose device changed since the note keeps what the start connected it to (the new device),
// as do ports beyond those noted.
void RestoreJackPortConnections(const std::string& client, const JackStreamDevices& devices);

// Whether the JACK server answers a request within `limit` and still knows the client named `client`
// (any client when it is empty). PortAudio's JACK host ends the whole process when it cannot take
// back ports it registered, which is what happens when the server stops answering halfway through
// opening or closing a stream; asked first, a stalled server is found before PortAudio is let near
// it. The request runs on a helper thread given up on after `limit`, so nobody waits longer.
bool JackServerAnswers(const std::string& client, std::chrono::milliseconds limit);
