// Alt pressed and released through sorvel_xkey ($SORVEL_XKEY), with the
// moment the X server had each, for the whole-process benchmarks.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export const xkeyProgram = process.env.SORVEL_XKEY;

/**
 * Alt through sorvel_xkey: each press or release answers the moment the X
 * server had it, on the clock of performance.now().
 */
export class XKeys {
  constructor(env) {
    this.proc = spawn(xkeyProgram, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.replies = [];
    this.waiting = null;
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      if (this.waiting) { const w = this.waiting; this.waiting = null; w(line); } else this.replies.push(line);
    });
  }

  async send(action) {
    const reply = new Promise((r) => {
      if (this.replies.length) r(this.replies.shift()); else this.waiting = r;
    });
    this.proc.stdin.write(`${action} Alt_L\n`);
    const line = await reply;
    const epoch = Number(line);
    if (!Number.isFinite(epoch)) throw new Error(`sorvel_xkey: ${line}`);
    return epoch - performance.timeOrigin;
  }

  down() { return this.send('down'); }
  up() { return this.send('up'); }
  stop() { this.proc.stdin.end(); }
}
