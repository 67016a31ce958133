// A complete read-only collection of a Dou Store shop, as the browser tool answers it, for tests.
export const COLLECTED_SNAPSHOT = {
  status: 'collected',
  shopName: '晨光女装店',
  collectedAt: '2026-12-14T09:29:00Z',
  transactionAmount: { value: '12,800.50', comparison: '+12%' },
  transactionOrders: { value: 86, comparison: '-3%' },
  bestProduct: '夏季连衣裙',
};
