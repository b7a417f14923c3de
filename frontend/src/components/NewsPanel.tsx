import { dateLine, itemOnShow } from '../logic/news';
import type { Page } from '../logic/page';
import type { PageState } from '../logic/state';
import { NextIcon, PrevIcon } from './Icons';

// The news card under the logo: a pulsing placeholder while loading, the error, the selected
// item with its picture and arrows, or a short note when there is no news.
export function NewsPanel({ page, state }: { page: Page; state: PageState }) {
  return (
    <section class="news" aria-labelledby="news-label">
      <div class="section-label news__label" id="news-label">
        Latest News
      </div>
      <NewsBody page={page} state={state} />
    </section>
  );
}

function NewsBody({ page, state }: { page: Page; state: PageState }) {
  if (state.newsLoading) return <div class="news__placeholder" role="progressbar" aria-label="Loading news" />;
  if (state.newsError)
    return (
      <div class="news__error" role="alert">
        {state.newsError}
      </div>
    );
  const item = itemOnShow(state.newsItems, state.selectedNewsId);
  if (!item) return <div class="news__empty">No news available right now. Check back soon.</div>;
  const date = dateLine(item.createdAt);
  return (
    <article class="news__card">
      {item.imageUrl ? (
        <img class="news__image" src={item.imageUrl} alt="" draggable={false} referrerpolicy="no-referrer" />
      ) : (
        <div class="news__no-image">Image unavailable</div>
      )}
      <div class="news__shade" />
      {state.newsItems.length > 1 ? (
        <div class="news__arrows" data-no-drag>
          <button type="button" class="round-button round-button--small" aria-label="Previous news" onClick={() => page.stepNews(-1)}>
            <PrevIcon />
          </button>
          <button type="button" class="round-button round-button--small" aria-label="Next news" onClick={() => page.stepNews(1)}>
            <NextIcon />
          </button>
        </div>
      ) : null}
      <button type="button" class="news__title-box" onClick={() => page.openNews(item.id)}>
        <span class="news__title">{item.title}</span>
        {date ? <span class="news__date">{date}</span> : null}
      </button>
    </article>
  );
}
