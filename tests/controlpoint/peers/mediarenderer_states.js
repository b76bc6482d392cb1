// Plays a URL on a MediaRenderer with the npm upnp-mediarenderer-client and
// follows the renderer's events.
// Usage: node mediarenderer_states.js MODULE_DIR DESCRIPTION_URL MEDIA_URL SECONDS
// Subscribes first (the renderer's first event is its whole state), then
// loads the URL, plays it once the load's event has come, and prints one
// line per finding:
//   playing STATE     after the client's 'playing' event, GetTransportInfo
//   volume N          after SetVolume 37, GetVolume
//   stopped STATE     after Stop and the client's 'stopped' event
// Ends with status 0 then; prints the error and ends with status 1 on any
// failure or when an event does not come in time.
const [moduleDir, descriptionUrl, mediaUrl, seconds] = process.argv.slice(2);
const MediaRendererClient = require(moduleDir);
const client = new MediaRendererClient(descriptionUrl);
const timer = setTimeout(() => {
  console.log('timeout');
  process.exit(1);
}, Number(seconds) * 1000);

function fail(where, err) {
  console.log('error in ' + where + ': ' + err.message);
  process.exit(1);
}

function state(then) {
  client.getTransportInfo((err, result) => {
    if (err) return fail('GetTransportInfo', err);
    then(result.CurrentTransportState);
  });
}

// One listener for the whole run keeps the one subscription.
client.on('status', () => {});

client.once('playing', () => {
  state((current) => {
    console.log('playing ' + current);
    client.setVolume(37, (err) => {
      if (err) return fail('SetVolume', err);
      client.getVolume((err2, volume) => {
        if (err2) return fail('GetVolume', err2);
        console.log('volume ' + volume);
        client.once('stopped', () => {
          state((after) => {
            console.log('stopped ' + after);
            clearTimeout(timer);
            process.exit(0);
          });
        });
        client.stop((err3) => {
          if (err3) fail('Stop', err3);
        });
      });
    });
  });
});

// The first event is the renderer's whole state; the load follows it, so
// that every change after it arrives as a change. Play waits for the load's
// own event: the client then has had three events before Stop, each of
// which its event server reads and never answers.
client.once('status', () => {
  const options = {
    autoplay: false,
    contentType: 'audio/mpeg',
    metadata: { title: 'Test tone', creator: 'zm', type: 'audio' },
  };
  client.once('status', () => {
    client.play((err) => {
      if (err) fail('Play', err);
    });
  });
  client.load(mediaUrl, options, (err) => {
    if (err) fail('load', err);
  });
});
