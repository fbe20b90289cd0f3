// Served to every test page at /channel-taken.js.
//
// A channel that the peer opened is open for the page from its datachannel
// event on, but Chromium's network thread takes it in a task of its own: a
// message sent before that task ran is dropped there, with no error to the
// page (only "Send failed INVALID_STATE" in the browser's log) and no TSN
// on the wire, and the peer finds the first messages missing. getStats()
// reads the channel's state on that thread, so a page that sends on an
// announced channel waits for this first.
//
// Resolves with the number of stats reports read until `pc` reported `dc`
// open (1 when it was at once). A browser that reports no such channel is
// taken at its word.
'use strict';
async function channelTaken(pc, dc) {
  for (let reports = 1; ; reports++) {
    const stats = await pc.getStats();
    const own = [...stats.values()].find(s => s.type === 'data-channel' && s.dataChannelIdentifier === dc.id);
    if (!own || own.state !== 'connecting') return reports;
    await new Promise(resolve => setTimeout(resolve, 10));
  }
}
