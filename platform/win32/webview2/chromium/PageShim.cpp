/*
 * Builds the JavaScript text that links a page to its host: one script to run ahead of the page's
 * own, and expressions to evaluate later. Page to host, the script turns each report into one JSON
 * text and passes it to the binding. Host to page, the deliver and redispatch expressions call two
 * hooks which that script defines on window, so they have an effect only in a document where it
 * ran to its end. Evaluating a script needs no hook. Values from the host enter the JavaScript
 * through jsonQuote, and no state is kept between calls.
 */
#include "platform/win32/webview2/chromium/PageShim.hpp"

#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace Platform::Chromium
{
namespace
{
// The binding is looked up at each call: it exists before the page's scripts run but
// is not guaranteed to when this script starts.
constexpr const char* shimSource = R"JS((() => {
  // An embedded frame gets neither the bridge nor the binding: only the top document speaks to the host.
  if (window !== window.top) { try { delete window.__BINDING__; } catch (e) {} return; }
  if (window.chrome && window.chrome.webview) return;
  const report = (o) => { const b = window.__BINDING__; if (b) b(JSON.stringify(o)); };
  const events = new EventTarget();
  const webview = {
    postMessage(message) {
      const json = JSON.stringify(message);
      if (typeof message === 'string') report({ kind: 'message', json, text: message });
      else report({ kind: 'message', json: json === undefined ? 'null' : json });
    },
    addEventListener: (type, listener, options) => events.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) => events.removeEventListener(type, listener, options),
  };
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', { value: webview });
  Object.defineProperty(window, '__tarnwickDeliver', {
    value: (data) => events.dispatchEvent(new MessageEvent('message', { data })) });
  document.addEventListener('fullscreenchange',
    () => report({ kind: 'fullscreen', on: !!document.fullscreenElement }));
  window.close = () => report({ kind: 'close' });
  // The new window's address, which its held target does not know yet.
  const open = window.open;
  window.open = function (url, ...rest) {
    let address = 'about:blank';
    try { if (url !== undefined && url !== '') address = new URL(String(url), location.href).href; } catch (e) {}
    report({ kind: 'open', url: address });
    return open.call(window, url, ...rest);
  };
  // The page's drag region is the window's caption, as in WebView2: a press there, its drag and
  // a double click are the host's, with the pointer's place on the screen.
  const dragRegion = (element) => {
    for (; element && element.nodeType === 1; element = element.parentElement) {
      const style = getComputedStyle(element);
      const region = style.getPropertyValue('app-region') || style.getPropertyValue('-webkit-app-region');
      if (region === 'drag') return true;
      if (region === 'no-drag') return false;
    }
    return false;
  };
  let captionPointer = null;
  window.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !e.isPrimary || !dragRegion(e.target)) return;
    captionPointer = e.pointerId;
    try { e.target.setPointerCapture(e.pointerId); } catch (x) {}
    report({ kind: 'caption', phase: 'down', x: e.screenX, y: e.screenY });
  }, true);
  window.addEventListener('pointermove', (e) => {
    if (e.pointerId === captionPointer) report({ kind: 'caption', phase: 'move', x: e.screenX, y: e.screenY });
  }, true);
  const captionEnd = (e) => {
    if (e.pointerId !== captionPointer) return;
    captionPointer = null;
    report({ kind: 'caption', phase: 'up', x: e.screenX, y: e.screenY });
  };
  window.addEventListener('pointerup', captionEnd, true);
  window.addEventListener('pointercancel', captionEnd, true);
  // The click count is mousedown's: pointerdown's detail is always 0. The second press of a
  // double click ends the drag its pointerdown began, where it began.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail !== 2 || !dragRegion(e.target)) return;
    if (captionPointer !== null) {
      captionPointer = null;
      report({ kind: 'caption', phase: 'up', x: e.screenX, y: e.screenY });
    }
    report({ kind: 'caption', phase: 'double', x: e.screenX, y: e.screenY });
  }, true);
  const redispatched = new WeakSet();
  const held = (e) => {
    if (redispatched.has(e) || !e.ctrlKey || e.key !== 'Tab') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    report({ kind: 'key', type: e.type, key: e.key, code: e.code, keyCode: e.keyCode,
             ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey });
  };
  window.addEventListener('keydown', held, true);
  window.addEventListener('keyup', held, true);
  // The browser's own save, print and find dialogs are no view's: the page's handlers still see the key.
  window.addEventListener('keydown', (e) => {
    if (e.ctrlKey && !e.altKey && ['s', 'p', 'f'].includes((e.key || '').toLowerCase())) e.preventDefault();
  }, true);
  Object.defineProperty(window, '__tarnwickRedispatch', { value: (k) => {
    const e = new KeyboardEvent(k.type, Object.assign({ bubbles: true, cancelable: true }, k));
    redispatched.add(e);
    (document.activeElement || document.body || document.documentElement).dispatchEvent(e);
  } });
})();)JS";

// Edits the text in place, left to right. The searched text must not be empty: an empty one
// matches at every position and the loop would not end.
void replaceAll(std::string& text, const std::string& what, const std::string& with)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. With X to XY, "aXbX" matches at 1, goes on from 3, matches at 4
    // and ends as "aXYbXY".
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}
} // namespace

// Writes the surrounding quotes as well as the escapes, so callers add none of their own: say "hi"
// becomes "say \"hi\"". Unescaped, a quote or line break in the text would end the literal early.
std::string jsonQuote(const std::string& text)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::formatString(text, out);
    return out.str();
}

std::string pageShim()
{
    std::string source = shimSource;
    // The placeholder stands behind "window." in both the frame's delete and the report function,
    // so the binding's name has to be a valid JavaScript identifier.
    replaceAll(source, "__BINDING__", shimBinding);
    return source;
}

std::string deliverMessageExpression(const std::string& json)
{
    // The JSON is quoted once more and parsed in the page, so {"a":1} travels as
    // JSON.parse("{\"a\":1}"). Pasted in as source, a "__proto__" key would set the prototype
    // instead of a property. Without the hook, as in an embedded frame, the && gives undefined
    // rather than an exception.
    return "window.__tarnwickDeliver && window.__tarnwickDeliver(JSON.parse(" + jsonQuote(json) + "))";
}

std::string redispatchKeyExpression(const std::string& keyJson)
{
    // The hook notes the event it makes in a set that the Ctrl+Tab handler checks first. Without
    // that, the handler would stop the event and report it to the host again.
    return "window.__tarnwickRedispatch && window.__tarnwickRedispatch(JSON.parse(" + jsonQuote(keyJson) + "))";
}

std::string evaluateToJsonExpression(const std::string& script)
{
    // Calling eval through (0, eval) makes it indirect: the script's var and function declarations
    // become the page's globals, and it can't see j. "1+1" gives the text 2, while a string result
    // keeps its JSON quotes. JSON.stringify returns undefined for undefined or a function, hence
    // the 'null'. An exception from the script or from a cyclic result is not caught here.
    return "(() => { const j = JSON.stringify((0, eval)(" + jsonQuote(script) +
           ")); return j === undefined ? 'null' : j; })()";
}
} // namespace Platform::Chromium
