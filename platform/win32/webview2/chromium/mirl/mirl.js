// The stand-in editor page: speaks to the host through chrome.webview ("MSG " lines to the
// server, "ERR "/"DBG " notes), gets the server's messages through TheFakeWebSocket, and draws
// the document's tiles on one canvas sized to the window.
'use strict';
(function () {
  const TILE = 256;        // tile size in pixels
  const TILE_TWIPS = 3840; // tile size in document units at 100%
  const SCALE = TILE_TWIPS / TILE;
  const canvas = document.getElementById('document');
  const context = canvas.getContext('2d');
  const tiles = new Map(); // "x,y" in document units -> { wid, pixels (premultiplied, null for PNG), image }
  const MAX_RETRIES = 5;
  const failures = new Map(); // place -> failures since its last decoded image
  const state = { loaded: false, width: 0, height: 0, scrollX: 0, scrollY: 0, modified: false, closing: false,
                  conflict: false, closed: false };

  window.postMobileMessage = (message) => window.chrome.webview.postMessage(message);
  const send = (line) => window.postMobileMessage('MSG ' + line);
  const report = (text) => { console.error(text); window.postMobileMessage('ERR ' + text); };

  window.b64d = (base64) => {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return new TextDecoder().decode(bytes);
  };

  function bytesOf(text, from) {
    const bytes = new Uint8Array(text.length - from);
    for (let i = 0; i < bytes.length; ++i) bytes[i] = text.charCodeAt(from + i) & 0xff;
    return bytes;
  }

  function fieldsOf(line) {
    const fields = {};
    for (const word of line.split(' ')) {
      const at = word.indexOf('=');
      if (at > 0) fields[word.substring(0, at)] = word.substring(at + 1);
    }
    return fields;
  }

  const list = (text) => (text === undefined ? [] : text.split(',').map(Number));

  // ---- what is shown -------------------------------------------------------------------------
  function visibleTiles() {
    const result = [];
    const left = Math.floor(state.scrollX * SCALE / TILE_TWIPS) * TILE_TWIPS;
    const top = Math.floor(state.scrollY * SCALE / TILE_TWIPS) * TILE_TWIPS;
    const right = Math.min(state.width, (state.scrollX + canvas.width) * SCALE);
    const bottom = Math.min(state.height, (state.scrollY + canvas.height) * SCALE);
    for (let y = top; y < bottom; y += TILE_TWIPS)
      for (let x = left; x < right; x += TILE_TWIPS) result.push({ x, y });
    return result;
  }

  function requestTiles(places, keyframe) {
    if (!places.length) return;
    const oldwids = places.map((p) => (keyframe ? 0 : (tiles.get(p.x + ',' + p.y) || { wid: 0 }).wid));
    send('tilecombine nviewid=0 part=0 width=' + TILE + ' height=' + TILE +
         ' tileposx=' + places.map((p) => p.x).join(',') + ' tileposy=' + places.map((p) => p.y).join(',') +
         ' oldwid=' + oldwids.join(',') + ' tilewidth=' + TILE_TWIPS + ' tileheight=' + TILE_TWIPS);
  }

  function sendVisibleArea() {
    send('clientvisiblearea x=' + Math.round(state.scrollX * SCALE) + ' y=' + Math.round(state.scrollY * SCALE) +
         ' width=' + Math.round(canvas.width * SCALE) + ' height=' + Math.round(canvas.height * SCALE));
  }

  function drawTile(key, tile) {
    const [x, y] = key.split(',').map(Number);
    context.putImageData(tile.image, Math.round(x / SCALE - state.scrollX), Math.round(y / SCALE - state.scrollY));
  }

  function redraw() {
    context.fillStyle = '#e8e8e8';
    context.fillRect(0, 0, canvas.width, canvas.height);
    for (const [key, tile] of tiles) drawTile(key, tile);
  }

  function fitToWindow() {
    canvas.width = Math.max(1, window.innerWidth);
    canvas.height = Math.max(1, window.innerHeight);
    redraw();
    if (!state.loaded) return;
    sendVisibleArea();
    requestTiles(visibleTiles().filter((p) => !tiles.has(p.x + ',' + p.y)), false);
  }

  function scrollBy(dx, dy) {
    const maxX = Math.max(0, state.width / SCALE - canvas.width);
    const maxY = Math.max(0, state.height / SCALE - canvas.height);
    state.scrollX = Math.min(maxX, Math.max(0, state.scrollX + dx));
    state.scrollY = Math.min(maxY, Math.max(0, state.scrollY + dy));
    fitToWindow();
  }

  // ---- tiles -----------------------------------------------------------------------------------
  async function takeTile(desc, bytes) {
    const key = desc.x + ',' + desc.y;
    const old = tiles.get(key);
    try {
      let tile;
      if (bytes.length && bytes[0] === 0x89) {
        const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
        const scratch = new OffscreenCanvas(desc.width, desc.height).getContext('2d');
        scratch.drawImage(bitmap, 0, 0);
        tile = { wid: desc.wid, pixels: null, image: scratch.getImageData(0, 0, desc.width, desc.height) };
      } else {
        // The server makes a delta against what it last sent to this page for the place, which is
        // what the page holds there (its "oldwid" need not name it); without a tile there is no base.
        const base = old ? old.pixels : null;
        const pixels = TileImages.decodeImage(bytes, desc.width, desc.height, base, desc.delta);
        tile = { wid: desc.wid, pixels, image: TileImages.toImageData(pixels, desc.width, desc.height) };
      }
      tiles.set(key, tile);
      drawTile(key, tile);
      failures.delete(key);
    } catch (e) {
      report('Cannot decode the tile at ' + key + ' (wid ' + desc.wid + ', oldwid ' + desc.oldwid + '): ' + e.message);
      tiles.delete(key);
      // A few times per place: a tile that keeps failing would only fail again.
      const count = (failures.get(key) || 0) + 1;
      failures.set(key, count);
      if (count <= MAX_RETRIES && window.fzstd) requestTiles([{ x: desc.x, y: desc.y }], true);
    }
  }

  async function takeTiles(text) {
    const end = text.indexOf('\n');
    if (end < 0) return;
    const head = text.substring(0, end);
    const f = fieldsOf(head);
    const combined = head.startsWith('tilecombine:');
    const delta = head.startsWith('delta:');
    const xs = list(f.tileposx), ys = list(f.tileposy), wids = list(f.wid);
    const sizes = f.imgsize === undefined ? xs.map(() => 0) : list(f.imgsize);
    const oldwids = f.oldwid === undefined ? xs.map(() => 0) : list(f.oldwid);
    const bytes = bytesOf(text, end + 1);
    let at = 0;
    for (let i = 0; i < xs.length; ++i) {
      const size = combined ? sizes[i] : bytes.length;
      const desc = { x: xs[i], y: ys[i], wid: wids[i], oldwid: oldwids[i] || 0, delta,
                     width: Number(f.width), height: Number(f.height) };
      await takeTile(desc, bytes.subarray(at, at + size));
      at += size;
    }
    send('tileprocessed wids=' + wids.join(','));
  }

  function invalidate(text) {
    const f = fieldsOf(text);
    const shown = visibleTiles();
    if (text.includes('EMPTY')) return requestTiles(shown, false);
    const x = Number(f.x), y = Number(f.y), w = Number(f.width), h = Number(f.height);
    requestTiles(shown.filter((p) => p.x < x + w && x < p.x + TILE_TWIPS && p.y < y + h && y < p.y + TILE_TWIPS), false);
  }

  // ---- server messages -------------------------------------------------------------------------
  function onStatus(text) {
    let status;
    try {
      status = JSON.parse(text.substring(text.indexOf('{')));
    } catch (e) {
      return report('Unreadable status: ' + text);
    }
    state.width = Number(status.width) || 0;
    state.height = Number(status.height) || 0;
    const first = !state.loaded;
    state.loaded = true;
    if (first) send('clientzoom tilepixelwidth=' + TILE + ' tilepixelheight=' + TILE +
                    ' tiletwipwidth=' + TILE_TWIPS + ' tiletwipheight=' + TILE_TWIPS);
    fitToWindow();
  }

  function onStateChanged(text) {
    let name = '', value = '';
    const body = text.substring(text.indexOf(':') + 1).trim();
    if (body.startsWith('{')) {
      try { const o = JSON.parse(body); name = o.commandName || ''; value = String(o.state); } catch (e) { return; }
    } else {
      [name, value] = body.split('=');
    }
    if (name !== '.uno:ModifiedStatus') return;
    state.modified = value === 'true';
    send('COMMANDSTATECHANGED ' + JSON.stringify({ commandName: name, state: value }));
  }

  // A save's result: the kit's "unocommandresult:" of .uno:Save, or the server's "commandresult:"
  // of "save" (also for a save it did not send). A failed one leaves the document modified.
  function onCommandResult(text) {
    let result;
    try { result = JSON.parse(text.substring(text.indexOf('{'))); } catch (e) { return; }
    if (result.commandName !== '.uno:Save' && result.command !== 'save') return;
    const saved = result.success === true || result.success === 'true';
    if (saved) {
      state.conflict = false;
      hideNotice();
    }
    if (!state.closing) {
      if (!saved) report('The document was not saved');
      return;
    }
    state.closing = false;
    if (saved) {
      send('SAVECOMPLETED');
      send('BYE');
    } else if (state.conflict) {
      // Refused for the other program's version: the server's end keeps both.
      send('BYE');
    } else {
      report('The document could not be saved');
      send('SAVEFAILED');
      send('CLOSE_CANCELLED');
    }
  }

  // ---- another program's version of the file ---------------------------------------------------
  const notice = document.getElementById('notice');
  function showNotice(text, answers) {
    document.getElementById('notice-text').textContent = text;
    document.getElementById('answers').hidden = !answers;
    notice.hidden = false;
  }
  function hideNotice() { notice.hidden = true; }

  function decoded(text) {
    try { return decodeURIComponent(text || ''); } catch (e) { return text; }
  }

  // The file's name, for a notice that has no reason of the server's to show.
  const fileName = () => decoded(file.split('?')[0].split('/').pop());

  function onError(text) {
    console.warn(text);
    const f = fieldsOf(text);
    if (f.cmd === 'load' && f.kind === 'faileddocloading') {
      // The server's reason, to the user and to the host's log.
      const reason = decoded(f.errordetail) || 'Cannot open ' + fileName() + '.';
      showNotice(reason, false);
      return report(reason);
    }
    if (f.cmd !== 'storage') return;
    if (f.kind === 'documentconflict') {
      state.conflict = true;
      showNotice(decoded(f.errordetail) || 'Another program changed the document.', true);
    } else if (f.kind === 'conflictcopy') {
      state.conflict = false;
      showNotice('The other program\'s version was kept as ' + decoded(f.errordetail) + '.', false);
    } else if (f.kind === 'usercopy') {
      state.conflict = false;
      showNotice('Your version was kept as ' + decoded(f.errordetail) + '.', false);
    } else if (f.kind === 'editslost') {
      state.conflict = false;
      showNotice('Your changes could not be saved anywhere: ' + decoded(f.errordetail) + '.', false);
    }
  }

  // The server closed the document ("close: <reason>"): nothing can be saved any more, so a close
  // of the window agrees at once, also one waiting for its save. After "Reload" the view opens the
  // file again as it now is on disk.
  function onClosed(text) {
    state.closed = true;
    state.conflict = false;
    hideNotice();
    if (state.closing) {
      state.closing = false;
      return send('BYE');
    }
    if (text.split(' ')[1] === 'documentconflict') connect(true);
  }

  function answer(command) {
    state.conflict = false;
    document.getElementById('answers').hidden = true;
    send(command);
    canvas.focus();
  }
  document.getElementById('reload').addEventListener('click', () => answer('closedocument'));
  document.getElementById('keep-mine').addEventListener('click', () => answer('savetostorage'));

  let queue = Promise.resolve();
  function onServerMessage(data) {
    if (data.startsWith('tile:') || data.startsWith('tilecombine:') || data.startsWith('delta:')) return takeTiles(data);
    if (data.startsWith('invalidatetiles:')) return invalidate(data);
    if (data.startsWith('status:') || data.startsWith('statusupdate:')) return onStatus(data);
    if (data.startsWith('statechanged:')) return onStateChanged(data);
    if (data.startsWith('unocommandresult:') || data.startsWith('commandresult:')) return onCommandResult(data);
    if (data.startsWith('error:')) return onError(data);
    if (data.startsWith('close:')) return onClosed(data);
  }

  // Messages are handled one after another, also while a PNG image decodes.
  window.TheFakeWebSocket = {
    onmessage: (event) => {
      queue = queue.then(() => onServerMessage(String(event.data))).catch((e) => report('Page error: ' + e.message));
    },
  };

  // ---- what the host calls ---------------------------------------------------------------------
  function saveAndClose() {
    // An unanswered conflict would refuse the save: the server's end keeps both versions.
    if (!state.modified || state.conflict || state.closed) return send('BYE');
    state.closing = true;
    send('save dontTerminateEdit=0 dontSaveIfUnmodified=1');
  }

  function requestTabThumbnail() {
    const width = 160;
    const height = Math.max(1, Math.round(canvas.height * width / Math.max(1, canvas.width)));
    const thumbnail = document.createElement('canvas');
    thumbnail.width = width;
    thumbnail.height = height;
    thumbnail.getContext('2d').drawImage(canvas, 0, 0, width, height);
    send('TABTHUMBNAIL ' + thumbnail.toDataURL('image/png'));
  }

  window.app = { map: { _saveAndClose: saveAndClose, requestTabThumbnail,
                        backstageView: { returnToDocumentView: () => canvas.focus() } } };
  window.backstageView = window.app.map.backstageView;

  // ---- input -----------------------------------------------------------------------------------
  const SPECIAL_KEYS = { Enter: [13, 1280], Backspace: [8, 1283] };
  canvas.addEventListener('keydown', (e) => {
    if (e.ctrlKey && !e.metaKey && !e.altKey && e.key.toLowerCase() === 's') {
      e.preventDefault();
      if (state.loaded) send('save dontTerminateEdit=1 dontSaveIfUnmodified=1');
      return;
    }
    if (!state.loaded || e.ctrlKey || e.metaKey || e.altKey) return;
    const special = SPECIAL_KEYS[e.key];
    if (special) send('key type=input char=' + special[0] + ' key=' + special[1]);
    else if ([...e.key].length === 1) send('key type=input char=' + e.key.codePointAt(0) + ' key=0');
    else return;
    e.preventDefault();
  });
  canvas.addEventListener('wheel', (e) => { e.preventDefault(); scrollBy(e.deltaX, e.deltaY); }, { passive: false });
  window.addEventListener('resize', fitToWindow);

  // ---- start -----------------------------------------------------------------------------------
  fitToWindow();
  canvas.focus();
  // The host puts the document's address in as it is, without encoding it again.
  const raw = /[?&]file_path=([^&]*)/.exec(location.search);
  const file = raw ? raw[1] : '';
  // A reopen asks the host for a new connection (it keeps one per view) and starts afresh.
  function connect(again) {
    if (again) {
      Object.assign(state, { loaded: false, width: 0, height: 0, modified: false, closed: false });
      tiles.clear();
      failures.clear();
      redraw();
      send('loaddocument url=' + file);
    } else {
      send('HULLO');
    }
    send('mirlclient 0.1 ' + Date.now() + ' ' + performance.now().toFixed(3));
    send('load url=' + file);
  }
  if (file) connect(false);
})();
