// Play links of the "webbrowse-js" pages: the media opens in a player
// element of the page when the browser says it can play its type, else
// (and when playing fails after all) the player frame offers the plain
// link, which the browser follows itself as on the other skins.
var webbrowseTypes = {
  mp3: 'audio/mpeg', m4a: 'audio/mp4', aac: 'audio/aac', ogg: 'audio/ogg', oga: 'audio/ogg',
  opus: 'audio/ogg; codecs="opus"', flac: 'audio/flac', wav: 'audio/wav', weba: 'audio/webm',
  mp4: 'video/mp4', m4v: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm', ogv: 'video/ogg',
  mpg: 'video/mpeg', mpeg: 'video/mpeg', ts: 'video/mp2t', m2ts: 'video/mp2t', avi: 'video/x-msvideo',
  mkv: 'video/x-matroska', wmv: 'video/x-ms-wmv', wma: 'audio/x-ms-wma', flv: 'video/x-flv'
};

// The MIME type of the link's file extension, or '' when it is not known.
function webbrowseType(url) {
  var path = url.split('?')[0];
  var dot = path.lastIndexOf('.');
  var extension = dot < 0 ? '' : path.substring(dot + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(webbrowseTypes, extension) ? webbrowseTypes[extension] : '';
}

// Replaces what the frame shows by the plain link to url.
function webbrowseOfferLink(frame, url) {
  while (frame.firstChild) frame.removeChild(frame.firstChild);
  var note = document.createElement('p');
  note.className = 'player-fallback';
  note.appendChild(document.createTextNode('This browser cannot play it here: '));
  var link = document.createElement('a');
  link.className = 'play';
  link.href = url;
  link.appendChild(document.createTextNode('open the file'));
  note.appendChild(link);
  frame.appendChild(note);
}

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
  var type = webbrowseType(url);
  // canPlayType answers '' (no), 'maybe' or 'probably'.
  if (!player.canPlayType || !type || player.canPlayType(type) === '') {
    webbrowseOfferLink(frame, url);
    return;
  }
  player.addEventListener('error', function () {
    if (player.parentNode === frame) webbrowseOfferLink(frame, url);
  });
  player.controls = true;
  player.autoplay = true;
  player.src = url;
  frame.appendChild(player);
}
