// The page benchmark's scenario, evaluated in the page by the program's self-test hook. The
// benchmark replaces __COLLECTOR__, __HOLD_MS__ and __STREAM__ before the start.
(async () => {
  const collector = '__COLLECTOR__';
  const holdMs = __HOLD_MS__;
  const stream = __STREAM__;
  const post = (o) => fetch(collector + '/report', {
    method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(o),
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    let mark;
    while (!(mark = performance.getEntriesByName('startup-done')[0])) await sleep(10);
    await post({
      phase: 'ready',
      ready_epoch_ms: performance.timeOrigin + mark.startTime,
      origin_epoch_ms: performance.timeOrigin,
    });
    if (!stream) return;
    await fetch(collector + '/go', { mode: 'no-cors' });

    // ends[i]: when the page was done with text event i; handler[i]: its handler alone.
    const ends = [];
    const handler = [];
    let finished;
    const done = new Promise((r) => { finished = r; });
    const inner = onAgentEvent;
    onAgentEvent = function (ev) {
      const type = ev && ev.payload && ev.payload.type;
      const t = performance.now();
      inner(ev);
      const after = performance.now();
      if (type === 'Text') {
        handler.push(after - t);
        // Hold the first piece so the others queue up behind it: from then on the page works
        // through them back to back and the gaps are its own cost per event.
        if (ends.length === 0) while (performance.now() - after < holdMs) { /* hold */ }
        ends.push(performance.now());
      } else if (type === 'TurnComplete' || type === 'Error') {
        finished(type);
      }
    };
    const t0 = performance.now();
    ask('stream the long answer');
    const outcome = await done;
    const turnMs = performance.now() - t0;
    const n = ends.length;
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    const bodies = document.querySelectorAll('.msg.assistant .body');
    const body = bodies[bodies.length - 1];
    await post({
      phase: 'done',
      outcome,
      events: n,
      // ms per 1,000 events = µs per event.
      first_ms: n > 1000 ? ends[1000] - ends[0] : 0,
      last_ms: n > 1001 ? ends[n - 1] - ends[n - 1001] : 0,
      handler_first_ms: sum(handler.slice(1, 1001)),
      handler_last_ms: sum(handler.slice(-1000)),
      turn_ms: turnMs,
      chars: body ? body.textContent.length : 0,
    });
  } catch (e) {
    await post({ phase: 'error', error: String((e && e.stack) || e) });
  }
})();
