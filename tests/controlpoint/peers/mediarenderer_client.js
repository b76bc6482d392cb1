// Plays a URL on a MediaRenderer with the npm upnp-mediarenderer-client.
// Usage: node mediarenderer_client.js MODULE_DIR DESCRIPTION_URL MEDIA_URL SECONDS
// Prints "loaded" and ends with status 0 once the renderer took the URL and
// started; prints the error and ends with status 1 otherwise.
const [moduleDir, descriptionUrl, mediaUrl, seconds] = process.argv.slice(2);
const MediaRendererClient = require(moduleDir);
const client = new MediaRendererClient(descriptionUrl);
const timer = setTimeout(() => {
  console.log('timeout');
  process.exit(1);
}, Number(seconds) * 1000);
const options = {
  autoplay: true,
  contentType: 'audio/mpeg',
  metadata: { title: 'Test tone', creator: 'zm', type: 'audio' },
};
client.load(mediaUrl, options, (err) => {
  clearTimeout(timer);
  if (err) {
    console.log('error ' + err.message);
    process.exit(1);
  }
  console.log('loaded');
  process.exit(0);
});
