import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { h } from './dom';

export interface SeriesStyle {
  label: string;
  color: string;
}

export interface Chart {
  el: HTMLElement;
  // x in Unix milliseconds, one array of values per series (null: a gap);
  // `span` [from, to] fixes the time axis to the range asked for, so a few
  // points do not stretch over it.
  setData(x: number[], ys: (number | null)[][], span?: [number, number]): void;
  destroy(): void;
}

// A line chart over time with a heading, a legend and the latest values in
// text for those who cannot see the plot.
export function timeChart(
  title: string,
  testid: string,
  series: SeriesStyle[],
  format: (v: number) => string,
  options: { min?: number; max?: number } = {},
): Chart {
  const plotBox = h('div', { class: 'plot', 'aria-hidden': 'true' });
  const latest = h('p', { class: 'latest', 'data-testid': `${testid}-latest` }, 'No data yet');
  const el = h('figure', { class: 'chart card', 'data-testid': testid }, h('figcaption', {}, h('h3', {}, title)), latest, plotBox);
  let plot: uPlot | null = null;
  let data: uPlot.AlignedData = [[], ...series.map(() => [])];
  let fixedSpan: [number, number] | null = null;

  const make = (width: number) =>
    new uPlot(
      {
        width,
        height: 180,
        cursor: { drag: { x: true, y: false } },
        legend: { show: true },
        scales: {
          x: { time: true, range: (_u, lo, hi) => (fixedSpan ? [fixedSpan[0] / 1000, fixedSpan[1] / 1000] : [lo, hi]) },
          y: options.min !== undefined || options.max !== undefined
            ? { range: (_u, lo, hi) => [options.min ?? lo, Math.max(options.max ?? hi, hi)] }
            : { range: (_u, lo, hi) => [Math.min(0, lo), hi > 0 ? hi * 1.1 : 1] },
        },
        axes: [
          { stroke: '#8a94a6', grid: { stroke: 'rgba(128,128,128,0.15)' } },
          {
            stroke: '#8a94a6',
            size: 84,
            grid: { stroke: 'rgba(128,128,128,0.15)' },
            values: (_u, ticks) => ticks.map((t) => format(t)),
          },
        ],
        series: [
          {},
          ...series.map((s) => ({
            label: s.label,
            stroke: s.color,
            width: 1.5,
            spanGaps: false,
            value: (_u: uPlot, v: number | null) => (v === null || v === undefined ? '–' : format(v)),
          })),
        ],
      },
      data,
      plotBox,
    );

  const observer = new ResizeObserver(() => {
    const width = Math.max(200, plotBox.clientWidth);
    if (!plot) plot = make(width);
    else if (Math.abs(plot.width - width) > 1) plot.setSize({ width, height: 180 });
  });
  observer.observe(plotBox);

  return {
    el,
    setData(x, ys, span) {
      fixedSpan = span ?? null;
      data = [x.map((t) => t / 1000), ...ys] as uPlot.AlignedData;
      if (plot) plot.setData(data);
      if (x.length === 0) {
        latest.textContent = 'No data in this range';
        return;
      }
      const parts = series.map((s, i) => {
        const column = ys[i];
        let v: number | null = null;
        for (let k = column.length - 1; k >= 0 && v === null; k--) v = column[k];
        return `${s.label}: ${v === null ? '–' : format(v)}`;
      });
      latest.textContent = `Latest: ${parts.join(', ')}`;
    },
    destroy() {
      observer.disconnect();
      plot?.destroy();
    },
  };
}
