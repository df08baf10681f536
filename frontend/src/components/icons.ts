// Inline icons (SVG path data, 24 × 24 view box, stroked in the current colour).
export const ICONS = {
  plus: 'M12 5v14M5 12h14',
  refresh: 'M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  chevron: 'M6 9l6 6 6-6',
  gauge: 'M12 14l4-4M4 18a9 9 0 1 1 16 0',
  copy: 'M9 9h10v10H9zM5 15V5h10',
  check: 'M5 12l5 5L20 7',
} as const;
