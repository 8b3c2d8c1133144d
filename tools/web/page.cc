// The status page's document, its nonce and its policy.
#include "page.h"

#include <random>

namespace qweb {

namespace {

// Makes the status page and the policy that lets it run. For each page request the caller takes
// one NewNonce value and gives it to both PageHtml and ContentSecurityPolicy; if the two differed,
// the browser would ignore the style and script. In the browser, poll fetches /api/status with the
// filter, render redraws everything from the answer, and showJob refreshes a selected job. The
// next poll is scheduled only when a round has ended, well or badly, so rounds never overlap.
// Texts from the server are set as textContent or option labels, so markup in a job name appears
// as plain characters.
constexpr char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Batch server status</title>
<style nonce="{{NONCE}}">
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #1d2330; background: #f7f8fa; }
h1 { font-size: 1.5em; margin: 0.2em 0; }
h2 { font-size: 1.1em; margin: 1.2em 0 0.4em; }
#status { padding: 0.4em 0.8em; border-radius: 4px; display: inline-block; }
#status.live { background: #dff3e4; color: #14532d; }
#status.down { background: #fde2e1; color: #7f1d1d; font-weight: bold; }
.stale { opacity: 0.45; }
table { border-collapse: collapse; background: #fff; }
th, td { border: 1px solid #d5d9e0; padding: 0.2em 0.6em; text-align: left; }
th { background: #eceff4; }
td.number { text-align: right; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.1em 1em; margin: 0; }
dt { font-weight: bold; }
dd { margin: 0; }
form { margin: 0.4em 0; }
form label { margin-right: 1em; }
button.job { font: inherit; border: none; background: none; color: #1f4fbf; text-decoration: underline; cursor: pointer; padding: 0; }
#chart svg { background: #fff; border: 1px solid #d5d9e0; }
.note { color: #6b7280; }
</style>
</head>
<body>
<header>
<h1>Batch server status</h1>
<p id="status" class="down">Waiting for the first answer&hellip;</p>
</header>
<main id="content">
<section>
<h2>Server</h2>
<dl id="server"></dl>
</section>
<section>
<h2>Jobs by state in each queue</h2>
<div id="chart"></div>
</section>
<section>
<h2>Queues</h2>
<table id="queues">
<thead><tr><th>queue</th><th>type</th><th>admission</th><th>run</th><th>priority</th><th>run limit</th><th>jobs</th><th>running</th><th>waiting</th><th>description</th></tr></thead>
<tbody></tbody>
</table>
</section>
<section>
<h2>Jobs</h2>
<form id="filter">
<label>queue <select id="filter-queue"><option value="">any</option></select></label>
<label>owner <input id="filter-owner" size="16" placeholder="any"></label>
<label>state <select id="filter-state"><option value="">any</option></select></label>
</form>
<p id="jobs-note" class="note"></p>
<table id="jobs">
<thead><tr><th>job</th><th>name</th><th>owner</th><th>queue</th><th>state</th><th>priority</th><th>size</th></tr></thead>
<tbody></tbody>
</table>
</section>
<section id="job-section" hidden>
<h2>Job <span id="job-title"></span></h2>
<dl id="job"></dl>
<p id="job-reason"></p>
</section>
</main>
<script nonce="{{NONCE}}">
'use strict';
const kInterval = {{INTERVAL}};
const kAnswerBound = 15000;
const kStates = ['queued', 'running', 'held', 'waiting', 'exiting', 'routing', 'arriving', 'recurring'];
const kColors = {queued: '#4a7bd0', running: '#2e9d4f', held: '#d08a2e', waiting: '#8a6cc8',
                 exiting: '#7a7a7a', routing: '#2aa3a3', arriving: '#b8a92a', recurring: '#c85a8a'};
const kSvg = 'http://www.w3.org/2000/svg';
// The address's fragment may name the filter and a job: #queue=Q&owner=O&state=S&job=ID.
const kWanted = new URLSearchParams(location.hash.slice(1));
let selectedJob = kWanted.get('job');
let pendingQueue = kWanted.get('queue') || '';

function byId(id) { return document.getElementById(id); }

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (className) td.className = className;
  return td;
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const c of cells) tr.appendChild(c);
  return tr;
}

function definitions(list, pairs) {
  const items = [];
  for (const [name, value] of pairs) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value === null || value === undefined ? '(none)' : String(value);
    dd.dataset.field = name;
    items.push(dt, dd);
  }
  list.replaceChildren(...items);
}

function countsText(counts) {
  const parts = [];
  for (const state of kStates) if (counts[state]) parts.push(counts[state] + ' ' + state);
  return parts.length ? parts.join(', ') : 'no jobs';
}

function showStatus(live, text) {
  const status = byId('status');
  status.className = live ? 'live' : 'down';
  status.textContent = text;
  document.body.dataset.service = live ? 'reachable' : 'unreachable';
  byId('content').classList.toggle('stale', !live);
}

function keepOptions(select, values, preferred) {
  const current = preferred || select.value;
  const options = [new Option('any', '')];
  for (const v of values) options.push(new Option(v, v));
  select.replaceChildren(...options);
  select.value = values.includes(current) ? current : '';
}

// `listed` false: the server gave no job's state, so each queue's bar is its job count in grey.
function drawChart(queues, listed) {
  const rowHeight = 26, labelWidth = 150, barWidth = 460, legendHeight = 28;
  const height = Math.max(1, queues.length) * rowHeight + legendHeight + 8;
  const svg = document.createElementNS(kSvg, 'svg');
  svg.setAttribute('width', labelWidth + barWidth + 60);
  svg.setAttribute('height', height);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', 'jobs by state in each queue');
  const pieces = q => listed ? kStates.map(s => [s, q.counts[s] || 0]) : [['unknown', q.jobs]];
  let most = 1;
  for (const q of queues) {
    let total = 0;
    for (const [, n] of pieces(q)) total += n;
    most = Math.max(most, total);
  }
  const text = (x, y, content, anchor) => {
    const t = document.createElementNS(kSvg, 'text');
    t.setAttribute('x', x);
    t.setAttribute('y', y);
    t.setAttribute('font-size', '12');
    if (anchor) t.setAttribute('text-anchor', anchor);
    t.textContent = content;
    svg.appendChild(t);
  };
  queues.forEach((q, i) => {
    const y = 4 + i * rowHeight;
    text(labelWidth - 8, y + 16, q.name, 'end');
    let x = labelWidth, total = 0;
    for (const [s, n] of pieces(q)) {
      if (!n) continue;
      const w = Math.max(2, Math.round(barWidth * n / most));
      const r = document.createElementNS(kSvg, 'rect');
      r.setAttribute('x', x);
      r.setAttribute('y', y + 3);
      r.setAttribute('width', w);
      r.setAttribute('height', rowHeight - 8);
      r.setAttribute('fill', kColors[s] || '#b0b4bb');
      r.dataset.queue = q.name;
      r.dataset.state = s;
      r.dataset.count = n;
      const title = document.createElementNS(kSvg, 'title');
      title.textContent = q.name + ': ' + n + ' ' + s;
      r.appendChild(title);
      svg.appendChild(r);
      x += w;
      total += n;
    }
    text(x + 6, y + 16, String(total));
  });
  let lx = 8;
  const ly = height - legendHeight + 6;
  for (const s of listed ? kStates : ['jobs (their states are not listed)']) {
    const r = document.createElementNS(kSvg, 'rect');
    r.setAttribute('x', lx);
    r.setAttribute('y', ly);
    r.setAttribute('width', 12);
    r.setAttribute('height', 12);
    r.setAttribute('fill', kColors[s] || '#b0b4bb');
    svg.appendChild(r);
    text(lx + 16, ly + 11, s);
    lx += 26 + s.length * 7;
  }
  byId('chart').replaceChildren(svg);
}

function render(data) {
  if (!data.service.reachable) {
    showStatus(false, 'The batch service cannot be reached: ' + data.service.error);
    return;
  }
  showStatus(true, 'Live: the batch server answered at ' + new Date().toLocaleTimeString() + '.');
  const server = data.server, listed = data.jobs.listed;
  let jobCount = 0;
  for (const q of data.queues) jobCount += q.jobs;
  definitions(byId('server'), [['state', server.state], ['default queue', server.default_queue],
                               ['queues', server.queues],
                               ['jobs', listed ? countsText(server.counts)
                                               : jobCount + ' (their states are not listed)']]);
  drawChart(data.queues, listed);
  const queueRows = [];
  for (const q of data.queues) {
    const running = q.counts.running || 0;
    let waiting = 0;
    for (const s of kStates) if (s !== 'running') waiting += q.counts[s] || 0;
    const tr = row([cell(q.name), cell(q.type), cell(q.admission), cell(q.run),
                    cell(q.priority, 'number'), cell(q.run_limit, 'number'),
                    cell(q.jobs, 'number'), cell(listed ? running : '-', 'number'),
                    cell(listed ? waiting : '-', 'number'),
                    cell(q.description)]);
    tr.dataset.queue = q.name;
    queueRows.push(tr);
  }
  byId('queues').tBodies[0].replaceChildren(...queueRows);
  keepOptions(byId('filter-queue'), data.queues.map(q => q.name), pendingQueue);
  pendingQueue = '';
  const jobs = data.jobs;
  const jobRows = [];
  for (const j of jobs.shown) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'job';
    button.textContent = j.id;
    button.addEventListener('click', () => { selectedJob = j.id; showJob(); });
    const first = document.createElement('td');
    first.appendChild(button);
    const tr = row([first, cell(j.name), cell(j.owner), cell(j.queue), cell(j.state),
                    cell(j.priority, 'number'), cell(j.size, 'number')]);
    tr.dataset.job = j.id;
    tr.dataset.state = j.state;
    jobRows.push(tr);
  }
  byId('jobs').tBodies[0].replaceChildren(...jobRows);
  let note = '';
  if (!jobs.listed) note = 'The batch server does not list its jobs: ' + jobs.error;
  else if (jobs.matching > jobs.shown.length)
    note = 'Showing ' + jobs.shown.length + ' of ' + jobs.matching + ' matching jobs.';
  else if (!jobs.matching) note = 'No job matches.';
  byId('jobs-note').textContent = note;
}

async function showJob() {
  const section = byId('job-section');
  if (!selectedJob) { section.hidden = true; return; }
  try {
    const r = await fetchInTime('/api/jobs/' + encodeURIComponent(selectedJob));
    const j = await r.json();
    section.hidden = false;
    byId('job-title').textContent = selectedJob;
    if (!r.ok) {
      definitions(byId('job'), [['problem', j.error]]);
      byId('job-reason').textContent = '';
      return;
    }
    definitions(byId('job'), [['id', j.id], ['name', j.name], ['owner', j.owner],
                              ['queue', j.queue], ['state', j.state],
                              ['priority', j.priority], ['size', j.size]]);
    // Why the job is not running, when the server tells it.
    byId('job-reason').textContent =
        j.not_running_reason ? 'Not running: ' + j.not_running_reason : '';
  } catch (e) {
    /* the next poll says whether the web program can be reached */
  }
}

// A request that gets no answer in time counts as failed, so that a hung server is said so too.
async function fetchInTime(path) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), kAnswerBound);
  try {
    return await fetch(path, {cache: 'no-store', signal: controller.signal});
  } catch (e) {
    throw new Error(e.name === 'AbortError' ? 'no answer within ' + kAnswerBound / 1000 + ' s'
                                            : e.message);
  } finally {
    clearTimeout(timer);
  }
}

function filterQuery() {
  const p = new URLSearchParams();
  const queue = byId('filter-queue').value || pendingQueue, owner = byId('filter-owner').value.trim(),
        state = byId('filter-state').value;
  if (queue) p.set('queue', queue);
  if (owner) p.set('owner', owner);
  if (state) p.set('state', state);
  return p.toString();
}

async function poll() {
  try {
    const r = await fetchInTime('/api/status?' + filterQuery());
    if (!r.ok) throw new Error('HTTP status ' + r.status);
    render(await r.json());
    if (selectedJob) await showJob();
  } catch (e) {
    showStatus(false, 'The web status program cannot be reached (' + e.message + ').');
  }
  setTimeout(poll, kInterval);
}

keepOptions(byId('filter-state'), kStates, kWanted.get('state'));
byId('filter-owner').value = kWanted.get('owner') || '';
byId('filter').addEventListener('submit', e => e.preventDefault());
poll();
</script>
</body>
</html>
)PAGE";

// Edits `text` in place and replaces every occurrence, left to right; a text without `what` stays
// as it is. `what` must not be empty: an empty string is found at every position, so with a
// non-empty `with` the loop would never end.
void Replace(std::string& text, const std::string& what, const std::string& with) {
  // The search goes on behind the inserted text, so a replacement that itself contained `what`
  // would not be replaced again without end. For a "{{NONCE}}" found at offset 100, the nine
  // characters give way to a nonce of 24, and the next search starts at 124.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// Has to be called anew for each page reply: a nonce that was used twice could be known before the
// page is sent, and would then no longer tell the page's own script from an inserted one. It keeps
// no state between calls, so the server's threads may call it at the same time. std::random_device
// throws when it can get no random number, and then there is no nonce.
std::string NewNonce() {
  // The standard base64 digits, indexed by a value from 0 to 63, so their order matters. None of
  // them is a quote, a semicolon, a brace or an angle bracket; the nonce can therefore stand
  // unescaped in an HTML attribute and in the policy header, and PageHtml's second replacement
  // cannot match inside it.
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A local object on purpose: one device shared by several threads would need a lock around each
  // call.
  std::random_device random;
  // The length must stay a multiple of three, since the loop below reads three bytes a round
  // without checking the end. With 20 bytes, the round at i = 18 would read bytes[20], past the
  // array.
  unsigned char bytes[18];  // 18 bytes make 24 base64 digits without padding
  // Each call yields an unsigned int, of which the cast keeps the low eight bits; one call per
  // byte costs little for 18 bytes.
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  std::string out;
  // sizeof counts elements here because each is one byte. i runs 0, 3, ... 15: six rounds of four
  // digits make the 24 characters.
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    // Joins three bytes into one 24-bit number, the first byte highest. The bytes 0x4D, 0x61, 0x6E
    // give 0x4D616E, which the next loop cuts into 19, 22, 5 and 46, the digits "TWFu".
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    // Takes six bits at a time from the top, at shifts 18, 12, 6 and 0; the mask removes the bits
    // already written. `shift` must be signed: it ends the loop by reaching -6, where an unsigned
    // one would wrap round and go on.
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 0x3F];
  }
  return out;
}

// `nonce` goes into the markup as it is, without escaping, so it should come from NewNonce. The
// caller must send the policy made from the same value with this document.
std::string PageHtml(const std::string& nonce) {
  // Each call fills in its own copy; the template is constant, so requests on different threads do
  // not disturb each other.
  std::string page = kPage;
  // The placeholder stands on both the style and the script element, which is why every occurrence
  // has to be replaced and not just the first.
  Replace(page, "{{NONCE}}", nonce);
  // Lands in the script as a bare number, "const kInterval = 2000;", in the milliseconds that
  // setTimeout takes. The pause counts from the end of a round: if the answers take 300 ms, the
  // next request starts about 2300 ms after the last one. If no answer comes within the script's
  // bound of 15000 ms, it starts after about 17 seconds.
  Replace(page, "{{INTERVAL}}", std::to_string(kPollMilliseconds));
  return page;
}

// The nonce is put between the policy's quotes unchanged, so a value with a quote or semicolon
// would alter the directives. An empty nonce is not an error but selects the policy for replies
// that are no page.
std::string ContentSecurityPolicy(const std::string& nonce) {
  // Handled apart because a nonce source with no value is not valid in a policy. base-uri,
  // form-action and frame-ancestors are spelled out in both policies since they do not fall back
  // to default-src.
  if (nonce.empty())
    return "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // script-src and style-src replace default-src for their kinds, and connect-src 'self' is what
  // lets the script fetch /api/. A nonce covers elements, not style attributes, so the script must
  // go on styling through classes and SVG attributes such as fill. form-action 'none' costs the
  // filter form nothing: the script cancels its submission and sends the fields with the next
  // poll.
  return "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
         "'; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace qweb
