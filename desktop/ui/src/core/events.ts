// Server-sent event records, decoded as the text arrives; only the unfinished record is kept.
export type EventHandler = (name: string, data: unknown) => void;

export class EventStreamParser {
  private buffer = '';

  constructor(private readonly handler: EventHandler) {}

  push(text: string): void {
    this.buffer += text;
    let end: number;
    while ((end = this.buffer.indexOf('\n\n')) >= 0) {
      const record = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      this.dispatch(record);
    }
  }

  private dispatch(record: string): void {
    let name = 'message';
    let data = '';
    for (const line of record.split('\n')) {
      if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data += line.slice(5).trim();
    }
    if (!data) return;
    try {
      this.handler(name, JSON.parse(data));
    } catch {
      // a record that is not JSON, or whose handler failed, is skipped
    }
  }
}
