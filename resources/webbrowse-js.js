// Play links of the "webbrowse-js" pages: the media opens in a player
// element of the page when the browser can play it, else the browser
// follows the link itself.
function Play(url) {
  var kind = url.indexOf('/music/') >= 0 ? 'audio' : 'video';
  var frame = document.getElementById('webbrowse-player');
  if (!frame) {
    frame = document.createElement('div');
    frame.id = 'webbrowse-player';
    frame.className = 'player';
    document.body.appendChild(frame);
  }
  while (frame.firstChild) frame.removeChild(frame.firstChild);
  var player = document.createElement(kind);
  if (!player.canPlayType) {
    window.location.href = url;
    return;
  }
  player.controls = true;
  player.autoplay = true;
  player.src = url;
  frame.appendChild(player);
}
