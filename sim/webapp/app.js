// A stand-in for the card's web application: opens the "sv-ws" protocol,
// joins the text frames, cuts the stream at the delimiter, parses each
// reply as JSON and shows the parameters of the current search; later
// replies (pushed changes) update those rows in place and add the ones that
// come into the search, never rows outside it. A refused set and a failed
// login are said on the page.
"use strict";

const DELIMITER = "!@#";
const AUTH = "websocket/auth";
const DEPTH_NONE = 0, DEPTH_ONE = 1, DEPTH_ALL = 2;
let socket = null;
let stream = "";
const rows = new Map(); // route -> table row
const sent = new Map(); // route -> the value last set there (what a refusal answers)
let loggingIn = null;   // the user name of a login not yet answered
let renewed = true;     // the cookie holds the session's id (a login renews it)

// The current search as the card reads it: a route or the beginning of
// routes, then up to two stars for the depth ("*" one level, "**" all).
// Without a star the card reads a route that exists at the depth of the
// last search it ran, and searches anything else at no depth.
let search = { text: "", prefix: "", stars: 0, isRoute: false };
let cardDepth = DEPTH_NONE; // the depth the card keeps from our last search

function newSearch(text) {
  // What the previous text turned out to be sets the depth the card kept.
  if (search.stars > 0) cardDepth = search.stars;
  else if (search.text && !search.isRoute) cardDepth = DEPTH_NONE;
  const [, prefix, stars] = /^(.*?)(\*{0,2})$/s.exec(text);
  search = { text, prefix, stars: stars.length, isRoute: false };
}

// Whether the card shows the route for the current search: every route
// that begins with the search text, found where the text ends (its match),
// with as many levels below the match as the depth opens.
function inSearch(ref) {
  const p = search.prefix;
  if (!ref.startsWith(p)) return false;
  if (search.isRoute && ref !== p && !ref.startsWith(p + "/")) return false;
  const cut = ref.indexOf("/", p.length);
  if (cut < 0) return true;
  const below = ref.slice(cut + 1).split("/").length;
  const depth = search.stars > 0 ? search.stars : search.isRoute ? cardDepth : DEPTH_NONE;
  return depth === DEPTH_ALL || (depth === DEPTH_ONE && below === 1);
}

function say(text) {
  document.getElementById("message").textContent = text;
}

function valueText(node) {
  if (node.writeonly) return "(write-only)";
  if (!("value" in node)) return "";
  return String(node.value);
}

function addRow(ref) {
  const tr = document.createElement("tr");
  for (let i = 0; i < 4; i++) tr.insertCell();
  tr.addEventListener("click", () => {
    document.getElementById("route").value = ref;
    document.getElementById("value").value = tr.cells[3].textContent;
  });
  document.getElementById("rows").appendChild(tr);
  rows.set(ref, tr);
  return tr;
}

function fill(tr, node) {
  tr.cells[0].textContent = node.ref;
  tr.cells[1].textContent = node.label;
  tr.cells[2].textContent = node.type;
  tr.cells[3].textContent = valueText(node);
  tr.className = node.readonly ? "ro" : "";
  // The value shown is the card's; a refused one is marked until the card
  // sends the parameter again.
  const refused = typeof node.refused === "string";
  tr.classList.toggle("refused", refused);
  tr.title = refused ? "refused: " + node.refused : "";
}

function showAccess(level) {
  document.getElementById("access").textContent = level;
  if (loggingIn && level && level !== "Guest") {
    say("Logged in as " + loggingIn + " (" + level + ")");
    loggingIn = null;
  }
}

// The card answers a refused set, to this page alone, with the parameter
// as it stands and the reason.
function showRefusal(node) {
  if (node.ref === AUTH) {
    loggingIn = null;
    say("Login failed: " + node.refused);
    return;
  }
  const value = sent.get(node.ref);
  say(node.ref + ": " + (value === undefined ? "" : JSON.stringify(value) + " ") + "refused: " + node.refused);
}

function show(node) {
  if (!node || typeof node !== "object" || typeof node.ref !== "string") return;
  if (node.ref === "websocket/access") showAccess(node.value);
  // A login or logout gives the session a new id: kept as the cookie, so
  // that uploads and a reload of the page find the session. The card only
  // ever reads it on requests of its own pages.
  if (node.ref === "websocket/session" && node.value) {
    document.cookie = "ZWSUI_SESSION=" + node.value + ";Max-Age=36000;Path=/;SameSite=Strict";
    renewed = true;
  }
  if (typeof node.refused === "string") showRefusal(node);
  if (!search.stars && node.ref === search.prefix) search.isRoute = true;
  let tr = rows.get(node.ref);
  if (node.type === "None") { // a parameter deleted meanwhile
    if (tr) tr.remove();
    rows.delete(node.ref);
    return;
  }
  if (!tr && inSearch(node.ref)) tr = addRow(node.ref);
  if (tr) fill(tr, node);
  if (node.params && typeof node.params === "object")
    for (const child of Object.values(node.params)) show(child);
}

function onReply(text) {
  if (text.trim() === "") return;
  let reply;
  try {
    reply = JSON.parse(text);
  } catch (e) {
    console.warn("unreadable reply", e, text.slice(0, 200));
    return;
  }
  for (const node of Object.values(reply)) show(node);
}

// Scripts named by the "JS Files" parameter are loaded once at start.
let dynamicLoaded = false;
function loadDynamic(text) {
  for (const name of text.split(", ").filter((n) => n)) {
    const s = document.createElement("script");
    s.src = name;
    document.head.appendChild(s);
  }
}

function send(text) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
}

function startSearch(text) {
  newSearch(text);
  document.getElementById("rows").textContent = "";
  rows.clear();
  send(text);
}

function setValue(route, value) {
  sent.set(route, value);
  say("");
  send(route + " " + (value === "" ? '""' : value));
}

// "#login=USER:PASSWORD&search=ROUTE&set=ROUTE VALUE&upload=NAME:TEXT" in
// the address logs in, runs a search and, once its reply is shown, one set
// and one upload of a small text file (handy for a quick look and tests).
// A new hash in an open tab (a printed link opened there) applies the same.
let pendingLogin = null, pendingSet = null, pendingUpload = null;

function takeAddress() {
  const scripted = new URLSearchParams(location.hash.slice(1));
  if (scripted.has("search")) document.getElementById("query").value = scripted.get("search");
  pendingLogin = scripted.get("login");
  pendingSet = scripted.get("set");
  pendingUpload = scripted.get("upload");
  return scripted.has("search");
}

async function runAddress(searchToo) {
  if (pendingLogin !== null) {
    const [user, ...rest] = pendingLogin.split(":");
    pendingLogin = null;
    await login(user, rest.join(":"));
  }
  if (searchToo) startSearch(document.getElementById("query").value.trim());
}

window.addEventListener("hashchange", () => {
  const searchToo = takeAddress();
  if (socket && socket.readyState === WebSocket.OPEN) runAddress(searchToo);
});

// Uploads go to "/upload" as the form would send them; the session cookie
// (set at the websocket handshake) tells the server who is uploading.
async function upload(file, kind) {
  const form = new FormData();
  form.append("uploadfile", file, file.name);
  form.append("uploadsubmit", "Upload");
  const shown = document.getElementById("uploaded");
  try {
    const reply = await fetch("upload" + (kind ? "?" + kind : ""), { method: "POST", body: form });
    shown.textContent = file.name + ": " + reply.status;
  } catch (e) {
    shown.textContent = file.name + ": failed";
  }
}

// The password never leaves the page: "Auth" takes the user name, "_" and
// the SHA-512 digest of the password in lower-case hexadecimal.
async function login(user, password) {
  const bytes = new TextEncoder().encode(password);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-512", bytes));
  const hex = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
  loggingIn = user;
  renewed = false;
  say("");
  send(AUTH + " " + user + "_" + hex);
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  socket = new WebSocket(scheme + location.host + "/", "sv-ws");
  socket.onopen = async () => {
    document.getElementById("state").textContent = "connected";
    // Who this page is, whatever the search shows: after a reload the
    // session's login is back without a word from the page.
    send("websocket/access");
    if (!dynamicLoaded) send("websocket/js_files");
    await runAddress(false);
    startSearch(document.getElementById("query").value.trim());
  };
  socket.onmessage = (ev) => {
    stream += ev.data;
    let cut;
    while ((cut = stream.indexOf(DELIMITER)) >= 0) {
      const text = stream.slice(0, cut);
      stream = stream.slice(cut + DELIMITER.length);
      if (!dynamicLoaded && text.includes('"js_files"')) {
        dynamicLoaded = true;
        try {
          loadDynamic(JSON.parse(text).js_files.value || "");
        } catch (e) { /* nothing to load */ }
      }
      onReply(text);
      if (pendingSet && search.text && text.includes('"ref":"' + search.prefix)) {
        const blank = pendingSet.indexOf(" ");
        if (blank > 0) setValue(pendingSet.slice(0, blank), pendingSet.slice(blank + 1));
        pendingSet = null;
      }
      // The upload waits for both the login's level and its new session
      // id (the cookie it is sent with): the card may send them in either
      // order.
      const level = document.getElementById("access").textContent;
      if (pendingUpload && renewed && level && level !== "Guest") {
        const [name, ...rest] = pendingUpload.split(":");
        pendingUpload = null;
        upload(new File([rest.join(":")], name), "");
      }
    }
  };
  socket.onclose = () => {
    document.getElementById("state").textContent = "disconnected, retrying…";
    stream = "";
    setTimeout(connect, 2000);
  };
}

document.getElementById("login").addEventListener("submit", (ev) => {
  ev.preventDefault();
  login(document.getElementById("user").value.trim(), document.getElementById("password").value);
});

document.getElementById("upload").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const file = document.getElementById("file").files[0];
  if (file) upload(file, document.getElementById("kind").value);
});

document.getElementById("search").addEventListener("submit", (ev) => {
  ev.preventDefault();
  startSearch(document.getElementById("query").value.trim());
});

document.getElementById("set").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const route = document.getElementById("route").value.trim();
  if (route) setValue(route, document.getElementById("value").value);
});

takeAddress();
connect();
