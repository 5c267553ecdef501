/*
 * Holds the live view's web page as one string and hands it out by reference. The page's script
 * keeps two paths apart: frame messages pushed over the event stream replace `latest`, which
 * render() draws on the next animation frame, while counts, frame rate, timeline and event list
 * come from status.json. refresh() fetches that at load, once a second, and when a message of
 * another type arrives, so an event that starts or ends shows without waiting for the timer. The
 * field names the script reads must match the JSON built in the live server.
 */
#include "tools/live_page.h"

const std::string& livePage() {
  // The raw string ends at the first )html" sequence, so the page must not contain it. In
  // drawTimeline() the bars are rounded outwards: 7 entries on 900 pixels are 128.57 wide each, so
  // they start at 0, 128, 257 and are drawn 129 wide, which leaves no gaps.
  static const std::string page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>target-tracker-replay</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 12px; background: #f4f4f4; color: #222; }
h1 { font-size: 18px; margin: 0 0 8px; }
h2 { font-size: 15px; margin: 14px 0 6px; }
#top { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
#live { max-width: 100%; background: #000; min-width: 320px; min-height: 240px; }
table { border-collapse: collapse; }
td { padding: 2px 10px 2px 0; }
td:first-child { color: #666; }
#status { font-weight: bold; }
.s0 { color: #c00; } .s1 { color: #080; } .s2 { color: #a0a; }
#timeline { width: 100%; max-width: 900px; height: 28px; background: #ddd; display: block; }
#events { list-style: none; padding: 0; display: flex; flex-wrap: wrap; gap: 10px; }
#events li { background: #fff; padding: 6px; border: 1px solid #ccc; }
#events img { width: 192px; display: block; }
.muted { color: #666; }
</style>
</head>
<body>
<h1>target-tracker-replay</h1>
<div id="top">
<img id="live" src="stream.mjpg" alt="the annotated live picture">
<table>
<tr><td>status</td><td><span id="status" class="s0">waiting</span></td></tr>
<tr><td>rectangle</td><td id="rect"></td></tr>
<tr><td>match level</td><td id="level"></td></tr>
<tr><td>frame</td><td id="frame"></td></tr>
<tr><td>time</td><td id="time"></td></tr>
<tr><td>frames per second</td><td id="fps"></td></tr>
<tr><td>no target</td><td id="count0"></td></tr>
<tr><td>motion</td><td id="count1"></td></tr>
<tr><td>template</td><td id="count2"></td></tr>
<tr><td>event now</td><td id="now"></td></tr>
</table>
</div>
<h2>The last minutes <span class="muted">(red: no target, green: motion, magenta: template)</span></h2>
<canvas id="timeline" width="900" height="28"></canvas>
<h2>Recent events</h2>
<ul id="events"></ul>
<script>
'use strict';
const names = ['no target', 'motion', 'template'];
const colours = ['#d22', '#2a2', '#c2c'];
const $ = (id) => document.getElementById(id);
let latest = null, drawn = null, shownEvents = '';

function statusText(s) { return names[s] || ('status ' + s); }

function render() {
  if (latest && latest !== drawn) {
    drawn = latest;
    $('status').textContent = statusText(latest.status);
    $('status').className = 's' + latest.status;
    $('rect').textContent = latest.width > 0 ?
        latest.x + ', ' + latest.y + ', ' + latest.width + ' x ' + latest.height : 'none';
    $('level').textContent = latest.match_level;
    $('frame').textContent = latest.frame;
    $('time').textContent = latest.time_ms === null ? '' : (latest.time_ms / 1000).toFixed(1) + ' s';
  }
  requestAnimationFrame(render);
}

function drawTimeline(line) {
  const canvas = $('timeline'), g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const w = canvas.width / Math.max(line.length, 1);
  line.forEach((s, i) => {
    g.fillStyle = colours[s] || '#888';
    g.fillRect(Math.floor(i * w), 0, Math.ceil(w), canvas.height);
  });
}

function showEvents(events) {
  const key = JSON.stringify(events.map((e) => e.event + ':' + e.end_frame));
  if (key === shownEvents) return;
  shownEvents = key;
  const list = $('events');
  list.textContent = '';
  events.slice().reverse().forEach((e) => {
    const li = document.createElement('li');
    li.dataset.event = e.event;
    const picture = document.createElement('img');
    picture.src = e.picture;
    picture.alt = 'event ' + e.event;
    const clip = document.createElement('a');
    clip.href = e.clip;
    clip.textContent = 'clip';
    const text = document.createElement('div');
    text.textContent = e.event + ': frames ' + e.start_frame + ' to ' + e.end_frame +
        ', ' + ((e.end_time_ms - e.start_time_ms) / 1000).toFixed(1) + ' s ';
    text.appendChild(clip);
    li.append(picture, text);
    list.appendChild(li);
  });
}

async function refresh() {
  try {
    const r = await fetch('status.json', {cache: 'no-store'});
    if (!r.ok) return;
    const s = await r.json();
    $('fps').textContent = s.fps.toFixed(1);
    $('count0').textContent = s.counts.no_target;
    $('count1').textContent = s.counts.motion;
    $('count2').textContent = s.counts.template;
    $('now').textContent = s.open_event ? s.open_event.event + ' since frame ' +
        s.open_event.start_frame : 'none';
    drawTimeline(s.timeline);
    showEvents(s.events);
    if (!latest && s.frame >= 0) latest = s;
  } catch (e) {
    // The tool has ended or the network is down; the next round tries again.
  }
}

const stream = new EventSource('events');
stream.onmessage = (m) => {
  const message = JSON.parse(m.data);
  if (message.type === 'frame') latest = message;
  else refresh();
};
refresh();
setInterval(refresh, 1000);
requestAnimationFrame(render);
</script>
</body>
</html>
)html";
  // The string is built on the first call, which C++ guards when several connection threads arrive
  // together, and it lives until the program ends, so a reply can go on using the reference.
  return page;
}
