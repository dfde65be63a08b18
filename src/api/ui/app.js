// The status page. Every value from the cluster state (host names, client
// names, subnets: any member can write them through gossip) goes into the
// page as text (textContent, createTextNode, setAttribute on geometry), never
// as markup.
'use strict';

(function () {
  const SUMMARY_PATH = '/api/v1/ui/summary';
  const TOKEN_KEY = 'meshkeep-admin-token';
  const REFRESH_MS = 4000;
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const REACH_CLASSES = new Set(['self', 'direct_ok', 'suspect', 'unreachable', 'unknown']);
  // Past this many peerings the solid edges are one path: a full mesh of 300
  // nodes has 44 850 of them, too many for one element each.
  const MAX_EDGE_ELEMENTS = 1500;
  // Past this many nodes names and subnets show only on selection.
  const MAX_LABELLED_NODES = 60;

  const $ = (id) => document.getElementById(id);
  let timer = null;
  let selectedId = null;
  let lastData = null;
  let layoutKey = '';
  let positions = [];

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function svg(tag, attrs, cls) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    if (cls) e.setAttribute('class', cls);
    return e;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function reachClass(r) {
    return REACH_CLASSES.has(r) ? r : 'unknown';
  }

  function shortId(id) {
    return String(id || '').slice(0, 8);
  }

  function nodeName(n) {
    return n.hostname || shortId(n.id);
  }

  function clip(text, max) {
    const s = String(text);
    return s.length > max ? s.slice(0, max - 1) + '\u2026' : s;
  }

  // Ages count from the summary's own time, so a browser with a wrong clock
  // still reads them right.
  function age(iso, generated) {
    if (!iso) return 'never';
    const seconds = Math.round((Date.parse(generated) - Date.parse(iso)) / 1000);
    if (!Number.isFinite(seconds)) return String(iso);
    if (seconds < 0) return 'in the future';
    if (seconds < 90) return seconds + ' s ago';
    if (seconds < 5400) return Math.round(seconds / 60) + ' min ago';
    if (seconds < 172800) return Math.round(seconds / 3600) + ' h ago';
    return Math.round(seconds / 86400) + ' days ago';
  }

  function when(iso) {
    if (!iso) return 'never';
    return String(iso).replace('T', ' ').replace(/\.\d+/, '');
  }

  // Bit j of a row (most significant first within each hexadecimal digit).
  function bitsOf(hex, n) {
    const out = [];
    for (let d = 0; d < hex.length; d++) {
      const v = parseInt(hex[d], 16);
      if (!v) continue;
      for (let b = 0; b < 4; b++) {
        const j = d * 4 + b;
        if (v & (8 >> b) && j < n) out.push(j);
      }
    }
    return out;
  }

  // ---- messages and the token ----

  function showMessage(text) {
    const m = $('message');
    m.textContent = text;
    m.hidden = false;
  }

  function hideMessage() {
    $('message').hidden = true;
  }

  function storedToken() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(refresh, REFRESH_MS);
  }

  async function refresh() {
    clearTimeout(timer);
    const token = storedToken();
    const headers = {};
    if (token) headers['X-Admin-Token'] = token;
    let res;
    try {
      res = await fetch(SUMMARY_PATH, { headers, cache: 'no-store', credentials: 'same-origin' });
    } catch (e) {
      showMessage('The node did not answer the data request: ' + e.message + '. Retrying.');
      schedule();
      return;
    }
    if (res.status === 401 || res.status === 403) {
      const why = clip((await res.text()).trim(), 200);
      // Nothing stale stays on screen once the credentials stop working.
      $('content').hidden = true;
      if (/certificate|identit/.test(why)) {
        // Secure mode (or admin_auth mtls): a token cannot help here.
        showMessage('The node refused the data request (' + res.status + ': ' + why + '). ' +
                    'Open this page on the node\'s TLS listener with an enrolled admin certificate in the browser.');
        $('token-form').hidden = true;
        schedule();
        return;
      }
      showMessage('The node refused the data request (' + res.status + ': ' + why + '). ' +
                  (token ? 'Check the admin token and enter it again.' : 'Enter the admin token to see the cluster.'));
      $('token-form').hidden = false;
      $('token-input').focus();
      return;  // polling resumes when a token is entered
    }
    if (!res.ok) {
      showMessage('The data request failed (' + res.status + ': ' + clip((await res.text()).trim(), 200) +
                  '). Retrying.');
      schedule();
      return;
    }
    let data;
    try {
      data = await res.json();
    } catch (e) {
      showMessage('The node answered something that is not a summary: ' + e.message);
      schedule();
      return;
    }
    hideMessage();
    $('token-form').hidden = true;
    $('content').hidden = false;
    render(data);
    schedule();
  }

  function onTokenSubmit(ev) {
    ev.preventDefault();
    const input = $('token-input');
    const value = input.value.trim();
    input.value = '';
    if (!value) return;
    try {
      sessionStorage.setItem(TOKEN_KEY, value);
    } catch (e) {
      showMessage('This browser refused to keep the token for the tab: ' + e.message);
      return;
    }
    refresh();
  }

  // ---- rendering ----

  function render(data) {
    lastData = data;
    const nodes = Array.isArray(data.nodes) ? data.nodes : [];
    renderCluster(data, nodes);
    renderGraph(data, nodes);
    renderNodesTable(data, nodes);
    renderClients(data, nodes);
    renderTokens(data);
    renderRecord();
    $('updated').textContent = 'updated ' + when(data.generated_at) +
        (data.wg_status_error ? ' \u00b7 WireGuard status unavailable: ' + clip(data.wg_status_error, 120) : '');
  }

  function renderCluster(data, nodes) {
    const c = data.cluster || {};
    const dl = $('cluster');
    clear(dl);
    const add = (label, value) => {
      const d = el('div');
      d.appendChild(el('dt', '', label));
      d.appendChild(el('dd', '', value));
      dl.appendChild(d);
    };
    add('cluster', c.name || '(unnamed)');
    add('network', c.network_cidr || '');
    add('mode', c.mode || 'open');
    add('routing', c.routing === 'relay' ? 'relay' : 'full mesh');
    add('nodes', nodes.length);
    if (c.mode === 'secure') {
      add('epoch', c.epoch);
      add('seq', c.seq);
      const names = (c.committee || []).map((i) => (nodes[i] ? nodeName(nodes[i]) : '?'));
      add('committee', names.join(', '));
    }
    if (typeof data.self === 'number' && nodes[data.self]) add('this node', nodeName(nodes[data.self]));
  }

  // A deterministic layout: relays on the inner ring, nodes with an endpoint
  // next, relay-routed nodes outside, grouped by their relay; each ring holds
  // as many nodes as fit at its circumference.
  function computeLayout(nodes, r) {
    const group = (n) => (n.relay ? 0 : n.public_endpoint ? 1 : 2);
    const order = nodes.map((n, i) => i).sort((a, b) => {
      const na = nodes[a], nb = nodes[b];
      return group(na) - group(nb) || (na.via ?? -1) - (nb.via ?? -1) ||
             nodeName(na).localeCompare(nodeName(nb)) || na.id.localeCompare(nb.id);
    });
    const pos = new Array(nodes.length);
    const n = nodes.length;
    if (n === 1) {
      pos[order[0]] = { x: 0, y: 0 };
      return pos;
    }
    const labelled = n <= MAX_LABELLED_NODES;
    // Up to 10 nodes show whole host names (up to 28 characters) side by side.
    const gap = n <= 10 ? 200 : labelled ? Math.max(r * 2 + 46, 60) : r * 2 + 7;
    if (n <= 24) {
      const radius = Math.max(110, (n * gap) / (2 * Math.PI));
      order.forEach((idx, k) => {
        const a = -Math.PI / 2 + (2 * Math.PI * k) / n;
        pos[idx] = { x: radius * Math.cos(a), y: radius * Math.sin(a) };
      });
      return pos;
    }
    // Labelled rings need room for a name and a subnet line between them.
    const ringGap = labelled ? gap * 1.5 : r * 2 + 16;
    let radius = Math.max(90, ringGap * 1.5);
    let k = 0;
    while (k < n) {
      const capacity = Math.max(6, Math.floor((2 * Math.PI * radius) / gap));
      const count = Math.min(capacity, n - k);
      const offset = (radius / ringGap) * 0.37;  // stagger rings so spokes do not line up
      for (let s = 0; s < count; s++) {
        const a = -Math.PI / 2 + offset + (2 * Math.PI * s) / count;
        pos[order[k + s]] = { x: radius * Math.cos(a), y: radius * Math.sin(a) };
      }
      k += count;
      radius += ringGap;
    }
    return pos;
  }

  function renderGraph(data, nodes) {
    const g = $('graph');
    clear(g);
    const n = nodes.length;
    const r = n <= 10 ? 16 : n <= MAX_LABELLED_NODES ? 10 : 6;
    const key = nodes.map((x) => x.id + (x.relay ? 'r' : '') + (x.public_endpoint ? 'e' : '') + (x.via ?? '')).join(',');
    if (key !== layoutKey) {
      positions = computeLayout(nodes, r);
      layoutKey = key;
    }
    const labelled = n <= MAX_LABELLED_NODES;

    let minX = -120, minY = -120, maxX = 120, maxY = 120;
    for (const p of positions) {
      if (!p) continue;
      minX = Math.min(minX, p.x);
      minY = Math.min(minY, p.y);
      maxX = Math.max(maxX, p.x);
      maxY = Math.max(maxY, p.y);
    }
    const pad = labelled ? 70 : 30;
    g.setAttribute('viewBox', [minX - pad, minY - pad, maxX - minX + 2 * pad, maxY - minY + 2 * pad].map(Math.round).join(' '));

    const peers = nodes.map((x) => bitsOf(String(x.peers || ''), n));
    const edgeLayer = svg('g', {}, 'edges');
    const relayLayer = svg('g', {}, 'relay-paths');
    const nodeLayer = svg('g', {}, 'nodes');
    const clientLayer = svg('g', {}, 'clients');
    g.appendChild(edgeLayer);
    g.appendChild(relayLayer);
    g.appendChild(clientLayer);
    g.appendChild(nodeLayer);

    // A relay-routed node's peering with its relay is drawn as its relay path.
    const isRelayPair = (a, b) => nodes[a].via === b || nodes[b].via === a;
    let edgeCount = 0;
    for (let a = 0; a < n; a++) for (const b of peers[a]) if (b > a && !isRelayPair(a, b)) edgeCount++;
    const bulk = edgeCount > MAX_EDGE_ELEMENTS;
    const parts = [];
    for (let a = 0; a < n; a++) {
      for (const b of peers[a]) {
        if (b <= a || isRelayPair(a, b)) continue;
        const p = positions[a], q = positions[b];
        if (bulk) {
          parts.push('M' + p.x.toFixed(1) + ' ' + p.y.toFixed(1) + 'L' + q.x.toFixed(1) + ' ' + q.y.toFixed(1));
        } else {
          edgeLayer.appendChild(svg('line', { x1: p.x, y1: p.y, x2: q.x, y2: q.y, 'data-a': a, 'data-b': b }, 'edge direct'));
        }
      }
    }
    if (bulk) edgeLayer.appendChild(svg('path', { d: parts.join(''), 'data-count': edgeCount }, 'edge direct bulk'));

    for (let a = 0; a < n; a++) {
      const v = nodes[a].via;
      if (typeof v !== 'number' || !positions[v]) continue;
      const p = positions[a], q = positions[v];
      const line = svg('line', { x1: p.x, y1: p.y, x2: q.x, y2: q.y, 'data-a': a, 'data-b': v }, 'edge relay-path');
      const t = svg('title');
      t.textContent = nodeName(nodes[a]) + ' reaches endpoint-less nodes through relay ' + nodeName(nodes[v]);
      line.appendChild(t);
      relayLayer.appendChild(line);
    }

    // Clients: small squares in a column at the right of their node (the
    // node's name and subnets are below it).
    const byNode = new Map();
    for (const c of data.clients || []) {
      if (typeof c.node !== 'number' || !positions[c.node]) continue;
      if (!byNode.has(c.node)) byNode.set(c.node, []);
      byNode.get(c.node).push(c);
    }
    for (const [idx, list] of byNode) {
      const p = positions[idx];
      const size = Math.max(5, r * 0.6);
      list.forEach((c, k) => {
        const cx = p.x + r + 4 + size / 2, cy = p.y + (k - (list.length - 1) / 2) * (size + 3);
        const shape = svg('rect', { x: cx - size / 2, y: cy - size / 2, width: size, height: size }, 'client-shape');
        const t = svg('title');
        t.textContent = 'client ' + (c.name || '') + ' ' + (c.assigned_ip || '');
        shape.appendChild(t);
        clientLayer.appendChild(shape);
        if (n <= 24) {
          const label = svg('text', { x: cx + size, y: cy + 3 }, 'client-label');
          label.textContent = clip(c.name || '', 20);
          clientLayer.appendChild(label);
        }
      });
    }

    nodes.forEach((node, i) => {
      const p = positions[i];
      const group = svg('g', { 'data-id': node.id, 'data-index': i }, 'node');
      const shape = svg('circle', { cx: p.x, cy: p.y, r: r },
                        'node-shape reach-' + reachClass(node.reach) + (node.relay ? ' relay' : ''));
      const t = svg('title');
      t.textContent = nodeName(node) + ' ' + (node.wg_address || '') + ' (' + reachClass(node.reach) + ')';
      shape.appendChild(t);
      group.appendChild(shape);
      if (labelled) {
        const label = svg('text', { x: p.x, y: p.y + r + 13, 'text-anchor': 'middle' }, 'node-label');
        // In a crowded graph the first part of a host name tells nodes
        // apart; the table and the record show it whole.
        label.textContent = n <= 10 ? clip(nodeName(node), 28) : clip(nodeName(node).split('.')[0], 16);
        group.appendChild(label);
        const subnets = Array.isArray(node.subnets) ? node.subnets : [];
        subnets.slice(0, n <= 10 ? 3 : 1).forEach((s, k) => {
          const sl = svg('text', { x: p.x, y: p.y + r + 25 + k * 11, 'text-anchor': 'middle' }, 'subnet-label');
          sl.textContent = clip(s, 24);
          group.appendChild(sl);
        });
      }
      group.addEventListener('click', () => select(node.id));
      nodeLayer.appendChild(group);
    });

    applySelection(nodes, peers);
    g.dataset.nodes = String(n);
    g.dataset.edges = String(edgeCount);
    g.dataset.drawnMs = String(Math.round(performance.now()));
    // The frame after the drawing has been painted by the time a task queued
    // from its animation callback runs: the benchmark's end mark.
    requestAnimationFrame(() => setTimeout(() => {
      g.dataset.paintedMs = String(Math.round(performance.now()));
    }));
  }

  function applySelection(nodes, peers) {
    const g = $('graph');
    const i = nodes.findIndex((x) => x.id === selectedId);
    for (const old of g.querySelectorAll('.edge.highlight')) old.remove();
    g.classList.toggle('has-selection', i >= 0);
    const peerSet = new Set(i >= 0 ? peers[i] : []);
    for (const grp of g.querySelectorAll('g.node')) {
      const j = Number(grp.getAttribute('data-index'));
      grp.classList.toggle('selected', j === i);
      grp.classList.toggle('peer', peerSet.has(j));
    }
    for (const row of $('nodes-table').tBodies[0].rows) row.classList.toggle('selected', row.dataset.id === selectedId);
    if (i < 0) return;
    const layer = g.querySelector('g.edges');
    const p = positions[i];
    const parts = [];
    for (const j of peerSet) {
      if (nodes[i].via === j || nodes[j].via === i) continue;  // its relay path is highlighted below
      const q = positions[j];
      parts.push('M' + p.x.toFixed(1) + ' ' + p.y.toFixed(1) + 'L' + q.x.toFixed(1) + ' ' + q.y.toFixed(1));
    }
    if (parts.length) layer.appendChild(svg('path', { d: parts.join('') }, 'edge highlight'));
    for (const line of g.querySelectorAll('line.relay-path')) {
      if (Number(line.getAttribute('data-a')) === i || Number(line.getAttribute('data-b')) === i) {
        line.classList.add('highlight');
      } else {
        line.classList.remove('highlight');
      }
    }
  }

  function select(id) {
    selectedId = selectedId === id ? null : id;
    if (!lastData) return;
    const nodes = lastData.nodes || [];
    applySelection(nodes, nodes.map((x) => bitsOf(String(x.peers || ''), nodes.length)));
    renderRecord();
  }

  function row(cells) {
    const tr = document.createElement('tr');
    for (const c of cells) {
      if (c instanceof Node) {
        tr.appendChild(c);
      } else {
        const td = el('td', '', c);
        td.title = String(c);
        tr.appendChild(td);
      }
    }
    return tr;
  }

  function renderNodesTable(data, nodes) {
    const body = $('nodes-table').tBodies[0];
    clear(body);
    const order = nodes.map((x, i) => i).sort((a, b) => nodeName(nodes[a]).localeCompare(nodeName(nodes[b])));
    for (const i of order) {
      const x = nodes[i];
      const reach = el('td', 'reach-cell reach-' + reachClass(x.reach), x.reach || 'unknown');
      if (x.reach_reason) reach.title = x.reach_reason;
      const tr = row([x.hostname || '', shortId(x.id), x.wg_address || '', x.public_endpoint || '',
                      x.relay ? 'yes' : '', age(x.last_seen, data.generated_at), reach,
                      (x.subnets || []).join(', ')]);
      tr.dataset.id = x.id;
      if (x.id === selectedId) tr.classList.add('selected');
      tr.addEventListener('click', () => select(x.id));
      body.appendChild(tr);
    }
  }

  function renderClients(data, nodes) {
    const body = $('clients-table').tBodies[0];
    clear(body);
    for (const c of data.clients || []) {
      const node = typeof c.node === 'number' && nodes[c.node] ? nodeName(nodes[c.node]) : '(none)';
      body.appendChild(row([c.name || '', c.assigned_ip || '', node]));
    }
    if (!(data.clients || []).length) body.appendChild(row(['no clients', '', '']));
  }

  function renderTokens(data) {
    const body = $('tokens-table').tBodies[0];
    clear(body);
    for (const t of data.tokens || []) {
      // The id is a secret: the node sends only its last characters.
      body.appendChild(row(['\u2022\u2022\u2022\u2022' + (t.id_tail || ''), t.status || '', when(t.created_at),
                            t.expires_at ? when(t.expires_at) : 'never']));
    }
    if (!(data.tokens || []).length) body.appendChild(row(['no join tokens', '', '', '']));
  }

  function renderRecord() {
    const dl = $('record');
    clear(dl);
    const nodes = (lastData && lastData.nodes) || [];
    const i = nodes.findIndex((x) => x.id === selectedId);
    $('record-hint').hidden = i >= 0;
    if (i < 0) return;
    const x = nodes[i];
    const peers = bitsOf(String(x.peers || ''), nodes.length).map((j) => nodeName(nodes[j]));
    const clients = (lastData.clients || []).filter((c) => c.node === i).map((c) => c.name || c.assigned_ip);
    const add = (label, value) => {
      dl.appendChild(el('dt', '', label));
      dl.appendChild(el('dd', '', value));
    };
    add('host name', x.hostname || '');
    add('id', x.id);
    add('overlay address', x.wg_address || '');
    add('endpoint', x.public_endpoint || '(none)');
    add('relay', x.relay ? 'yes' : 'no');
    add('routed via', typeof x.via === 'number' && nodes[x.via] ? nodeName(nodes[x.via]) : '(direct, full mesh)');
    add('last seen', x.last_seen ? when(x.last_seen) + ' (' + age(x.last_seen, lastData.generated_at) + ')' : 'never');
    add('reachability', (x.reach || 'unknown') + (x.reach_reason ? ' (' + x.reach_reason + ')' : ''));
    add('subnets', (x.subnets || []).join(', ') || '(none)');
    add('WireGuard key', x.wg_public_key || '');
    add('peerings (' + peers.length + ')', peers.length > 40 ? peers.slice(0, 40).join(', ') + ', \u2026' : peers.join(', '));
    add('clients', clients.join(', ') || '(none)');
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('token-form').addEventListener('submit', onTokenSubmit);
    refresh();
  });
})();
