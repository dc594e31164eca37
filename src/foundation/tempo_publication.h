// What the page was told of the tempo last, kept by PublishTempoEvent. Any thread; lock-free.
#pragma once

// The tempo of the last tempo event the ring took (-1 before the first).
double LastPublishedTempo();
